// What the script tells the program and the user: the signal byte sent on each branch of the
// flow, the setup codes it produces and compares, and the accessible names that must follow
// the captions.
import { core, functions, literal, nodesOf, topLevelValue, verbatimText, where } from './script_tree.mjs';

const squeeze = (text) => text.replace(/\s+/g, ' ').trim();

// The conditions around a node, innermost first: the condition's text and whether it holds
// on the way to the node.
function conditionsAround(node) {
  const found = [];
  for (let child = node, up = node.parent; up; child = up, up = up.parent) {
    if (child.type !== 'statement_block') continue;
    if (up.type === 'if_statement' || up.type === 'elseif_clause') {
      found.push({ condition: squeeze(up.childForFieldName('condition')?.text ?? up.namedChildren[0].text), holds: true });
    } else if (up.type === 'else_clause') {
      const statement = up.parent;
      found.push({ condition: squeeze(statement.childForFieldName('condition')?.text ?? statement.namedChildren[0].text), holds: false });
    }
  }
  return found;
}

// Which signal each branch of Start-Setup sends: the go signal once the offer is accepted,
// else the language signal; and only after the publisher check passed.
const signalBranches = [
  { condition: '$state.awaitingDownload', holds: true, signal: 'Go' },
  { condition: "$run.language -ceq 'ko'", holds: true, signal: 'Korean' },
  { condition: "$run.language -ceq 'ko'", holds: false, signal: 'Other' },
];
const verifiedBranch = { condition: "$run.verdict -ceq 'bootstrap'", holds: true };
const same = (a, b) => a.condition === b.condition && a.holds === b.holds;

function commandsNamed(tree, name) {
  return nodesOf(tree.rootNode, 'command').filter((command) =>
    command.namedChildren.find((c) => c.type === 'command_name')?.text.toLowerCase() === name.toLowerCase());
}

const commandArguments = (command) =>
  (command.namedChildren.find((c) => c.type === 'command_elements')?.namedChildren ?? [])
    .filter((c) => c.type !== 'command_argument_sep');

export function signalProblems(tree, expected) {
  const problems = [];
  let table;
  try {
    table = literal(topLevelValue(tree, 'DialogSignal'));
  } catch (error) {
    return [`$DialogSignal: ${error.message}`];
  }
  const want = Object.entries(expected.signals);
  if ([...table].join() !== want.join() && JSON.stringify(Object.fromEntries(table)) !== JSON.stringify(expected.signals)) {
    problems.push(`$DialogSignal is ${JSON.stringify(Object.fromEntries(table))}, expected ${JSON.stringify(expected.signals)}`);
  }
  const sent = new Set();
  for (const call of commandsNamed(tree, 'Send-SetupSignal')) {
    const args = commandArguments(call);
    const value = args.length === 1 ? core(args[0]) : null;
    const member = value?.type === 'member_access' && core(value.namedChildren[0]).text === '$DialogSignal'
      ? value.namedChildren[value.namedChildren.length - 1].text : null;
    if (!member) {
      problems.push(`${where(call)} sends ${args.map((a) => a.text).join(' ')}, not a $DialogSignal entry`);
      continue;
    }
    const around = conditionsAround(call);
    const branch = around.map((c) => signalBranches.find((b) => same(b, c))).find(Boolean);
    if (!around.some((c) => same(c, verifiedBranch))) {
      problems.push(`${where(call)} sends a signal outside ${verifiedBranch.condition}`);
    }
    if (!branch) {
      problems.push(`${where(call)} sends ${member} on a branch that sends no signal`);
    } else if (branch.signal !== member) {
      problems.push(`${where(call)} sends ${member} where ${branch.condition} ${branch.holds ? 'holds' : 'fails'}: ${branch.signal} belongs there`);
    } else {
      sent.add(member);
    }
  }
  for (const branch of signalBranches) {
    if (!sent.has(branch.signal)) problems.push(`no branch sends ${branch.signal}`);
  }
  return problems;
}

// The names of the program's setup codes, read from its own code table.
export function programCodes(codeTableSource) {
  const names = [...codeTableSource.matchAll(/case SetupFailure::\w+:\s*return "([a-z_]+)";/g)].map((m) => m[1]);
  if (names.length === 0) throw new Error('no setup codes found in the program\'s code table');
  return new Set(names);
}

function arrayTexts(node) {
  return nodesOf(node, 'verbatim_string_characters').map((n) => verbatimText(n));
}

export function codeProblems(tree, expected, texts, codeTable) {
  const problems = [];
  const tableNames = programCodes(codeTable);
  const finer = new Map(Object.entries(expected.finerCodes));

  // The finer codes count as names of the program's table (expected_flow.json).
  const mapping = functions(tree).get('get-setupcodename');
  const mapped = new Map();
  for (const clause of mapping ? nodesOf(mapping, 'switch_clause') : []) {
    const code = verbatimText(clause.namedChildren[0]);
    const result = nodesOf(clause, 'flow_control_statement').map((r) => verbatimText(r.namedChildren[0]))[0];
    if (code !== null) mapped.set(code, result);
  }
  for (const [code, name] of finer) {
    if (mapped.get(code) !== name) problems.push(`Get-SetupCodeName maps ${code} to ${mapped.get(code) ?? 'nothing'}, expected ${name}`);
  }
  for (const [code] of mapped) {
    if (!finer.has(code)) problems.push(`Get-SetupCodeName maps the unknown code ${code}`);
  }
  for (const name of finer.values()) {
    if (!tableNames.has(name)) problems.push(`${name} is not a name of the program's code table`);
  }

  // The busy reasons, in their order.
  try {
    const busy = arrayTexts(topLevelValue(tree, 'busyCodes'));
    if (busy.join() !== expected.busyCodes.join()) problems.push(`$busyCodes is ${busy.join(', ')}, expected ${expected.busyCodes.join(', ')}`);
  } catch (error) {
    problems.push(`$busyCodes: ${error.message}`);
  }

  // Every code-like name the script writes is one that the program or the setup program
  // sends, a text key, a log code or a configuration member: a misspelt code compares false
  // on Windows and the result turns into exit 1.
  const known = new Set([...tableNames, ...finer.keys(), ...texts.labelKeys, ...texts.releaseMessageKeys,
    ...expected.logCodes, ...expected.otherNames]);
  for (const node of nodesOf(tree.rootNode, 'verbatim_string_characters', 'expandable_string_literal')) {
    const value = node.type === 'expandable_string_literal' ? node.text.slice(1, -1) : verbatimText(node);
    if (/^[a-z]+(_[a-z0-9]+)+$/.test(value) && !known.has(value)) {
      problems.push(`${where(node)} '${value}' is no code the program or the setup program sends`);
    }
  }
  return problems;
}

// A control that carries its caption as its accessible name must have both set together,
// and the progress bar's accessible name follows the status line.
const namePairs = [{ text: '$ui.status', name: '$ui.bar' }];

export function accessibleNameProblems(tree) {
  const problems = [];
  const assignments = nodesOf(tree.rootNode, 'assignment_expression').map((node) => {
    const target = core(node.namedChildren[0]);
    const value = squeeze(node.namedChildren[node.namedChildren.length - 1].text);
    if (target.type !== 'member_access') return null;
    const member = target.namedChildren[target.namedChildren.length - 1].text.toLowerCase();
    return { node, owner: squeeze(core(target.namedChildren[0]).text).toLowerCase(), member, value, block: node.parent };
  }).filter(Boolean);
  const blockOf = (n) => { for (let up = n.parent; up; up = up.parent) if (up.type === 'statement_list') return up.id; return null; };
  const together = (caption, owner) => assignments.some((a) => a.owner === owner && a.member === 'accessiblename' &&
    blockOf(a.node) === blockOf(caption.node) && a.value === caption.value);
  const captions = assignments.filter((a) => a.member === 'text');
  const named = new Set(captions.filter((c) => together(c, c.owner)).map((c) => c.owner));
  const pairs = [...[...named].map((owner) => ({ text: owner, name: owner })),
    ...namePairs.map((p) => ({ text: p.text.toLowerCase(), name: p.name.toLowerCase() }))];
  for (const pair of pairs) {
    for (const caption of captions.filter((a) => a.owner === pair.text)) {
      if (!together(caption, pair.name)) problems.push(`${where(caption.node)} ${pair.text}.Text changes without ${pair.name}.AccessibleName`);
    }
  }
  return problems;
}
