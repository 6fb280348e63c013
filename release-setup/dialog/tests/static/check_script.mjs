// Static checks of the dialog script, which cannot run here: it must parse as Windows
// PowerShell 5.1 and keep to what 5.1 runs, its text tables must agree across the four
// languages and with the quoted texts, and it must send the right signal on each branch and
// only the setup codes that exist. The members mode writes the members the script uses on its
// Windows Forms and drawing objects, for MemberCheck.cs to look up (member_check.sh).
//
//   node check_script.mjs syntax  --script FILE
//   node check_script.mjs texts   --script FILE --consent FILE --expected FILE
//   node check_script.mjs flow    --script FILE --expected FILE --texts FILE --codes FILE
//   node check_script.mjs members --script FILE --out FILE
import { readFileSync, writeFileSync } from 'node:fs';
import { accessibleNameProblems, codeProblems, signalProblems } from './flow_checks.mjs';
import { formatUses, memberUses } from './member_uses.mjs';
import { parseScript } from './script_tree.mjs';
import { syntaxProblems } from './syntax_checks.mjs';
import { textProblems } from './text_checks.mjs';

function options(argv) {
  const [mode, ...rest] = argv;
  const named = {};
  for (let i = 0; i < rest.length; i += 2) {
    if (!rest[i].startsWith('--') || i + 1 >= rest.length) throw new Error(`bad argument ${rest[i]}`);
    named[rest[i].slice(2)] = rest[i + 1];
  }
  return { mode, ...named };
}

const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));

// The problems one mode finds in the script's text.
export async function problemsOf(mode, source, opts) {
  const tree = await parseScript(source);
  switch (mode) {
    case 'syntax':
      return syntaxProblems(tree, source);
    case 'texts':
      return textProblems(tree, readJson(opts.consent), readJson(opts.expected));
    case 'flow': {
      const expected = readJson(opts.expected);
      return [
        ...signalProblems(tree, expected),
        ...codeProblems(tree, expected, readJson(opts.texts), readFileSync(opts.codes, 'utf8')),
        ...accessibleNameProblems(tree),
      ];
    }
    case 'members':
      writeFileSync(opts.out, formatUses(memberUses(tree)));
      return [];
    default:
      throw new Error(`unknown mode ${mode}`);
  }
}

async function main() {
  const opts = options(process.argv.slice(2));
  const problems = await problemsOf(opts.mode, readFileSync(opts.script, 'utf8'), opts);
  for (const problem of problems) console.log(`not ok: ${problem}`);
  console.log(`${opts.mode}: ${problems.length === 0 ? 1 : 0} passed, ${problems.length === 0 ? 0 : 1} failed`);
  process.exit(problems.length === 0 ? 0 : 1);
}

if (process.argv[1] && import.meta.url === new URL(`file://${process.argv[1]}`).href) {
  main().catch((error) => {
    console.log(`not ok: ${error.message}`);
    process.exit(1);
  });
}
