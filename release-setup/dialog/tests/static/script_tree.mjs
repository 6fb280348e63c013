// The dialog script as a syntax tree, and the few ways the checks read it.
import { createRequire } from 'node:module';
import v8 from 'node:v8';
import { Language, Parser } from 'web-tree-sitter';

const require = createRequire(import.meta.url);
// The grammar's parse function is large; optimising it takes the main thread for seconds
// after the parse, far longer than the baseline code needs for one script.
v8.setFlagsFromString('--liftoff-only');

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
export function* walk(node) {
  const cursor = node.walk();
  for (;;) {
    yield cursor;
    if (cursor.gotoFirstChild()) continue;
    while (!cursor.gotoNextSibling()) {
      if (!cursor.gotoParent()) return;
    }
  }
}

// Every node of one of the given types, in document order.
export function nodesOf(root, ...types) {
  const wanted = new Set(types);
  const found = [];
  for (const cursor of walk(root)) {
    if (wanted.has(cursor.nodeType)) found.push(cursor.currentNode);
  }
  return found;
}

export const where = (node) => `${node.startPosition.row + 1}:${node.startPosition.column + 1}`;

// Strips the wrappers that every expression level adds, down to the node that says something.
export function core(node) {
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

// The assignments to $name at the script's top level, outside every function.
export function topLevelAssignments(tree, name) {
  const found = [];
  for (const cursor of walk(tree.rootNode)) {
    if (cursor.nodeType !== 'assignment_expression') continue;
    const node = cursor.currentNode;
    if (core(node.namedChildren[0]).text.toLowerCase() !== `$${name.toLowerCase()}`) continue;
    let inside = false;
    for (let up = node.parent; up; up = up.parent) inside ||= up.type === 'function_statement';
    if (!inside) found.push(node);
  }
  return found;
}

// The value assigned to $name at the script's top level.
export function topLevelValue(tree, name) {
  const [node] = topLevelAssignments(tree, name);
  if (!node) throw new Error(`no assignment to $${name}`);
  return node.childForFieldName('value') ?? node.namedChildren[node.namedChildren.length - 1];
}

// The function definitions by their name in lower case, as PowerShell looks them up.
export function functions(tree) {
  const table = new Map();
  for (const node of nodesOf(tree.rootNode, 'function_statement')) {
    const name = node.namedChildren.find((c) => c.type === 'function_name');
    if (name) table.set(name.text.toLowerCase(), node);
  }
  return table;
}

// The text of a single-quoted string node, or nothing for any other node.
export function verbatimText(node) {
  const n = core(node);
  if (n.type === 'verbatim_string_characters') return n.text.slice(1, -1).replaceAll("''", "'");
  if (n.type === 'string_literal' && n.namedChildren[0]?.type === 'verbatim_string_characters') {
    return verbatimText(n.namedChildren[0]);
  }
  return null;
}
