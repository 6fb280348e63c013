// Static checks of the dialog script, which cannot run here: it must parse as Windows
// PowerShell 5.1, its text tables must agree across the four languages and with the quoted
// texts, and its C# support classes can be handed to a C# 5 compiler.
//
//   node check_script.mjs syntax  --script FILE
//   node check_script.mjs texts   --script FILE --consent FILE --expected FILE
//   node check_script.mjs csharp  --script FILE --out FILE
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import v8 from 'node:v8';
import { Language, Parser } from 'web-tree-sitter';

const require = createRequire(import.meta.url);
// The grammar's parse function is large; optimising it takes the main thread for seconds
// after the parse, far longer than the baseline code needs for one script.
v8.setFlagsFromString('--liftoff-only');

function options(argv) {
  const [mode, ...rest] = argv;
  const named = {};
  for (let i = 0; i < rest.length; i += 2) {
    if (!rest[i].startsWith('--') || i + 1 >= rest.length) throw new Error(`bad argument ${rest[i]}`);
    named[rest[i].slice(2)] = rest[i + 1];
  }
  return { mode, ...named };
}

export async function parseScript(source) {
  await Parser.init();
  const language = await Language.load(
    require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm'));
  const parser = new Parser();
  parser.setLanguage(language);
  return parser.parse(source);
}

// The cursor at every node in document order. Nodes are made only where one is wanted: each
// node object costs a finalizer, and tens of thousands of them stall the process for seconds.
function* walk(node) {
  const cursor = node.walk();
  for (;;) {
    yield cursor;
    if (cursor.gotoFirstChild()) continue;
    while (!cursor.gotoNextSibling()) {
      if (!cursor.gotoParent()) return;
    }
  }
}

const where = (node) => `${node.startPosition.row + 1}:${node.startPosition.column + 1}`;

// Constructs of later PowerShell versions, and definitions the dialog compiles with Add-Type
// instead. Anything else that 5.1 lacks (ternary, null-coalescing, null-conditional access)
// does not parse at all and shows up as an ERROR node.
const forbiddenNodes = {
  pipeline_chain_tail: 'pipeline chain operator (&& or ||)',
  class_statement: 'class definition',
  enum_statement: 'enum definition',
};
const forbiddenTokens = new Set(['&&', '||', '??', '??=', '?.', '?[']);

export function syntaxProblems(tree, source) {
  const problems = [];
  for (const cursor of walk(tree.rootNode)) {
    const type = cursor.nodeType;
    if (type === 'ERROR') problems.push(`${where(cursor.currentNode)} does not parse: ${cursor.currentNode.text.slice(0, 60)}`);
    else if (cursor.nodeIsMissing) problems.push(`${where(cursor.currentNode)} missing ${type}`);
    if (forbiddenNodes[type]) problems.push(`${where(cursor.currentNode)} ${forbiddenNodes[type]}`);
    if (!cursor.nodeIsNamed && forbiddenTokens.has(type)) problems.push(`${where(cursor.currentNode)} operator ${type}`);
  }
  // PowerShell reads typographic quotes as quote marks and these dashes as hyphens, so one in
  // a text would end the string or turn into an operator.
  const lines = source.split('\n');
  lines.forEach((line, row) => {
    const bad = line.match(/[\u2013-\u2015\u2018-\u201E]/u);
    if (bad) problems.push(`${row + 1}:${bad.index + 1} U+${bad[0].codePointAt(0).toString(16).toUpperCase()} reads as a quote or dash`);
  });
  if (source.startsWith('\uFEFF')) problems.push('byte-order mark');
  return problems;
}

// Strips the wrappers that every expression level adds, down to the node that says something.
function core(node) {
  let current = node;
  for (;;) {
    const named = current.namedChildren;
    const plain = named.length === 1 && current.childCount === 1;
    if (plain || (current.type === 'pipeline' && named.length === 1) || (current.type === 'pipeline_chain' && named.length === 1)) {
      current = named[0];
    } else {
      return current;
    }
  }
}

// The value of a literal: a hash literal (plain or [ordered]), a single-quoted string or an
// integer. Anything else is refused, so the tables stay plain data.
export function literal(node) {
  let n = core(node);
  if (n.type === 'expression_with_unary_operator' || n.type === 'cast_expression') {
    const cast = n.type === 'cast_expression' ? n : n.namedChildren.find((c) => c.type === 'cast_expression');
    if (cast && /^\[ordered\]/i.test(cast.text)) n = core(cast.namedChildren[cast.namedChildren.length - 1]);
  }
  switch (n.type) {
    case 'hash_literal_expression': {
      const table = new Map();
      const body = n.namedChildren.find((c) => c.type === 'hash_literal_body');
      for (const entry of body ? body.namedChildren : []) {
        const [keyNode, valueNode] = entry.namedChildren;
        const keyCore = core(keyNode);
        const key = keyCore.type === 'simple_name' ? keyCore.text : literal(keyCore);
        if (table.has(key)) throw new Error(`${where(entry)} key ${key} given twice`);
        table.set(String(key), literal(valueNode));
      }
      return table;
    }
    case 'verbatim_string_characters':
      return n.text.slice(1, -1).replaceAll("''", "'");
    case 'string_literal':
      return literal(n.namedChildren[0] ?? n);
    case 'decimal_integer_literal':
      return Number(n.text);
    default:
      throw new Error(`${where(n)} not a literal: ${n.type} ${n.text.slice(0, 40)}`);
  }
}

// The value assigned to $name at the script's top level.
export function topLevelValue(tree, name) {
  for (const cursor of walk(tree.rootNode)) {
    if (cursor.nodeType !== 'assignment_expression') continue;
    const node = cursor.currentNode;
    const left = node.namedChildren[0];
    if (core(left).text.toLowerCase() !== `$${name.toLowerCase()}`) continue;
    return node.childForFieldName('value') ?? node.namedChildren[node.namedChildren.length - 1];
  }
  throw new Error(`no assignment to $${name}`);
}

const placeholders = (text) => [...text.matchAll(/\{(\d+)\}/g)].map((m) => m[1]).sort().join(',');
const languages = ['ko', 'en', 'ja', 'zh-TW'];

// Same languages, same keys and same placeholders in every language of a table; braces only
// as placeholders, since the texts are formatted.
export function tableProblems(name, table, keys) {
  const problems = [];
  const got = [...table.keys()];
  if (got.join() !== [...languages].sort().join() && [...got].sort().join() !== [...languages].sort().join()) {
    problems.push(`${name}: languages ${got.join(', ')}, expected ${languages.join(', ')}`);
  }
  for (const lang of languages) {
    const entries = table.get(lang);
    if (!(entries instanceof Map)) continue;
    const missing = keys.filter((k) => !entries.has(k));
    const extra = [...entries.keys()].filter((k) => !keys.includes(k));
    if (missing.length) problems.push(`${name}.${lang} lacks ${missing.join(', ')}`);
    if (extra.length) problems.push(`${name}.${lang} has unknown ${extra.join(', ')}`);
    for (const [key, value] of entries) {
      if (typeof value !== 'string' || value.length === 0) {
        problems.push(`${name}.${lang}.${key} is not a text`);
        continue;
      }
      if (/[{}]/.test(value.replace(/\{\d+\}/g, ''))) problems.push(`${name}.${lang}.${key} has a stray brace`);
      const english = table.get('en')?.get(key);
      if (typeof english === 'string' && placeholders(value) !== placeholders(english)) {
        problems.push(`${name}.${lang}.${key} placeholders {${placeholders(value)}} differ from English {${placeholders(english)}}`);
      }
    }
  }
  return problems;
}

export function expectedProblems(name, table, expected) {
  const problems = [];
  for (const [lang, texts] of Object.entries(expected)) {
    for (const [key, want] of Object.entries(texts)) {
      const got = table.get(lang)?.get(key);
      if (got !== want) problems.push(`${name}.${lang}.${key} is ${JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
    }
  }
  return problems;
}

const toMap = (object) => new Map(Object.entries(object).map(([k, v]) => [k, v && typeof v === 'object' ? toMap(v) : v]));

function splitExpected(expected, keys) {
  const out = {};
  for (const [lang, texts] of Object.entries(expected)) {
    out[lang] = Object.fromEntries(Object.entries(texts).filter(([k]) => keys.includes(k)));
  }
  return out;
}

export function textProblems(tree, consentJson, expected) {
  const labels = literal(topLevelValue(tree, 'labels'));
  const releaseMessages = literal(topLevelValue(tree, 'releaseMessages'));
  const consent = toMap(consentJson);
  const problems = [
    ...tableProblems('labels', labels, expected.labelKeys),
    ...tableProblems('releaseMessages', releaseMessages, expected.releaseMessageKeys),
    ...tableProblems('consent', consent, expected.consentKeys),
    ...expectedProblems('labels', labels, splitExpected(expected.texts, expected.labelKeys)),
    ...expectedProblems('releaseMessages', releaseMessages, splitExpected(expected.texts, expected.releaseMessageKeys)),
    ...expectedProblems('consent', consent, expected.consent),
  ];
  // Every text the script looks up by a fixed key exists: a wrong key would only fail on
  // Windows, when that text is first shown.
  const known = new Set([...expected.labelKeys, ...expected.releaseMessageKeys, 'space']);
  const source = tree.rootNode.text;
  const lookups = [
    ...[...source.matchAll(/\$text\['([^']*)'\]/g)].map((m) => [m[1], known, '$text']),
    ...[...source.matchAll(/\$consentText\['([^']*)'\]/g)].map((m) => [m[1], new Set(expected.consentKeys), '$consentText']),
    ...[...source.matchAll(/Set-Progress '([^']*)'/g)].map((m) => [m[1], known, 'Set-Progress']),
    ...[...source.matchAll(/Label = '([^']+)'/g)].map((m) => [m[1], known, 'progress label']),
  ];
  for (const [key, keys, what] of lookups) {
    if (!keys.has(key)) problems.push(`${what} looks up the unknown key ${key}`);
  }
  if (lookups.length < 40) problems.push(`only ${lookups.length} text lookups found`);
  // The labels keep their listed order, which the English table shows.
  const order = [...(labels.get('en')?.keys() ?? [])].join();
  if (order !== expected.labelKeys.join()) problems.push('labels.en keys are not in their listed order');
  // The heading line of the consent window is the same text in both tables.
  for (const lang of languages) {
    if (labels.get(lang)?.get('consentScope') !== consent.get(lang)?.get('consentScope')) {
      problems.push(`consentScope of ${lang} differs between the labels and the consent texts`);
    }
  }
  return problems;
}

export function csharpSource(tree) {
  const value = core(topLevelValue(tree, 'supportSource'));
  if (value.type !== 'verbatim_here_string_characters') throw new Error('$supportSource is not a verbatim here-string');
  const match = value.text.match(/^@'\r?\n([\s\S]*)\r?\n'@$/);
  if (!match) throw new Error('$supportSource here-string has an unexpected shape');
  return match[1] + '\n';
}

async function main() {
  const opts = options(process.argv.slice(2));
  const source = readFileSync(opts.script, 'utf8');
  const tree = await parseScript(source);
  let problems;
  if (opts.mode === 'syntax') {
    problems = syntaxProblems(tree, source);
  } else if (opts.mode === 'texts') {
    problems = textProblems(tree, JSON.parse(readFileSync(opts.consent, 'utf8')),
      JSON.parse(readFileSync(opts.expected, 'utf8')));
  } else if (opts.mode === 'csharp') {
    writeFileSync(opts.out, csharpSource(tree));
    problems = [];
  } else {
    throw new Error(`unknown mode ${opts.mode}`);
  }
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
