// The script must run under Windows PowerShell 5.1: it must parse, use no form that only later
// versions know, keep $null on the left of its comparisons, and fold letter case the invariant
// way wherever it compares without regard to case.
import { core, nodesOf, walk, where } from './script_tree.mjs';

// Anything else that 5.1 lacks (ternary, null-coalescing, null-conditional access) does not
// parse at all and shows up as an ERROR node.
const forbiddenNodes = {
  pipeline_chain_tail: 'pipeline chain operator (&& or ||)',
  class_statement: 'class definition',
  enum_statement: 'enum definition',
};
const forbiddenTokens = new Set(['&&', '||', '??', '??=', '?.', '?[']);

function parseProblems(tree, source) {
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
  source.split('\n').forEach((line, row) => {
    const bad = line.match(/[\u2013-\u2015\u2018-\u201E]/u);
    if (bad) problems.push(`${row + 1}:${bad.index + 1} U+${bad[0].codePointAt(0).toString(16).toUpperCase()} reads as a quote or dash`);
  });
  if (source.startsWith('\uFEFF')) problems.push('byte-order mark');
  return problems;
}

// Escapes of double-quoted strings that 5.1 keeps as the plain letter: "`u{2026}" is "u{2026}"
// there and "`e" is "e".
function escapeProblems(tree) {
  const problems = [];
  for (const node of nodesOf(tree.rootNode, 'expandable_string_literal', 'expandable_here_string_literal')) {
    const text = node.text;
    for (let i = 0; i < text.length; i++) {
      if (text[i] !== '`') continue;
      const next = text[i + 1];
      if (next === 'e') problems.push(`${where(node)} escape \`e (PowerShell 6)`);
      if (next === 'u' && text[i + 2] === '{') problems.push(`${where(node)} escape \`u{...} (PowerShell 6)`);
      i++;
    }
  }
  return problems;
}

// Number suffixes of 5.1: l (long), d (decimal) and the multipliers kb to pb. The grammar
// reads 5n, 1u or 0b101 as a number followed by a name.
const numberPattern = /^(0x[0-9a-f]+|[0-9]+(\.[0-9]+)?(e[+-]?[0-9]+)?)([a-z0-9_]*)$/i;
const suffixes51 = /^(l|d)?(kb|mb|gb|tb|pb)?$/i;

function numberProblems(tree) {
  const problems = [];
  const numbers = nodesOf(tree.rootNode, 'decimal_integer_literal', 'hexadecimal_integer_literal',
    'real_literal', 'command_name');
  for (const node of numbers) {
    if (!/^[0-9]/.test(node.text)) continue;
    let text = node.text;
    const next = node.nextSibling;
    if (next && next.type === 'simple_name' && next.startIndex === node.endIndex) text += next.text;
    const match = text.match(numberPattern);
    if (node.type === 'command_name' && !match) continue;
    if (!match || !suffixes51.test(match[4])) problems.push(`${where(node)} number ${text} (PowerShell 7)`);
  }
  return problems;
}

// Cmdlets and parameters that only later versions have. Parameter names may be shortened on
// the command line, so a prefix of three letters or more counts.
const laterCommands = new Set(['test-json', 'join-string', 'get-error', 'convertfrom-markdown',
  'show-markdown', 'get-uptime', 'remove-alias', 'remove-service']);
const laterParameters = {
  'foreach-object': ['parallel', 'throttlelimit', 'timeoutseconds', 'asjob'],
  'convertfrom-json': ['ashashtable', 'depth', 'noenumerate'],
  'convertto-json': ['escapehandling', 'asarray', 'enumsasstrings'],
  'get-content': ['asbytestream'],
  'set-content': ['asbytestream'],
  'add-content': ['asbytestream'],
  'invoke-webrequest': ['skipcertificatecheck', 'skiphttperrorcheck', 'sslprotocol', 'authentication', 'resume', 'statuscodevariable'],
  'invoke-restmethod': ['skipcertificatecheck', 'skiphttperrorcheck', 'sslprotocol', 'authentication', 'resume', 'statuscodevariable'],
  'start-process': ['environment'],
  'split-path': ['extension', 'leafbase'],
  'get-childitem': ['followsymlink'],
  'sort-object': ['top', 'bottom'],
  'get-date': ['asutc', 'unixtimeseconds'],
  'select-string': ['raw', 'noemphasis'],
};
// Encodings named only by later versions.
const laterEncodings = new Set(['utf8nobom', 'utf8bom']);
// Type names that later versions added as accelerators.
const laterTypes = new Set(['semver']);
const commandAliases = { '%': 'foreach-object', foreach: 'foreach-object', where: 'where-object', '?': 'where-object' };
const laterVariables = new Set(['$iswindows', '$islinux', '$ismacos', '$iscoreclr', '$psstyle',
  '$enabledexperimentalfeatures', '$psnativecommandargumentpassing']);

function commandProblems(tree) {
  const problems = [];
  for (const command of nodesOf(tree.rootNode, 'command')) {
    const nameNode = command.namedChildren.find((c) => c.type === 'command_name');
    if (!nameNode) continue;
    const typed = nameNode.text.toLowerCase();
    const name = commandAliases[typed] ?? typed;
    if (laterCommands.has(name)) problems.push(`${where(command)} command ${nameNode.text} (PowerShell 6 or later)`);
    const later = laterParameters[name] ?? [];
    for (const parameter of nodesOf(command, 'command_parameter')) {
      const given = parameter.text.replace(/^-/, '').replace(/:$/, '').toLowerCase();
      if (given.length >= 3 && later.some((p) => p.startsWith(given))) {
        problems.push(`${where(parameter)} ${nameNode.text} ${parameter.text} (PowerShell 6 or later)`);
      }
    }
    const elements = command.namedChildren.find((c) => c.type === 'command_elements')?.namedChildren
      .filter((c) => c.type !== 'command_argument_sep') ?? [];
    elements.forEach((element, i) => {
      const value = elements[i + 1] ? elements[i + 1].text.replace(/^['"]|['"]$/g, '').toLowerCase() : '';
      if (element.type === 'command_parameter' && /^-encoding:?$/i.test(element.text) && laterEncodings.has(value)) {
        problems.push(`${where(element)} encoding ${elements[i + 1].text} (PowerShell 6 or later)`);
      }
    });
  }
  for (const type of nodesOf(tree.rootNode, 'type_literal')) {
    if (laterTypes.has(type.text.replace(/^\[|\]$/g, '').toLowerCase())) problems.push(`${where(type)} type ${type.text} (PowerShell 6 or later)`);
  }
  for (const variable of nodesOf(tree.rootNode, 'variable')) {
    if (laterVariables.has(variable.text.toLowerCase())) problems.push(`${where(variable)} variable ${variable.text} (PowerShell 6 or later)`);
  }
  return problems;
}

const numberTypes = /^\[(system\.)?(int|int16|int32|int64|uint16|uint32|uint64|long|ulong|uint|short|ushort|byte|sbyte|double|single|float|decimal)\]$/i;
const isNumberType = (node) => node.type === 'type_literal' && numberTypes.test(node.text);
function lastName(node) {
  const names = node.namedChildren.filter((c) => c.type === 'simple_name' || c.type === 'member_name');
  return names.length ? names[names.length - 1].text : null;
}

const operatorOf = (comparison) => comparison.namedChildren.find((c) => c.type === 'comparison_operator');

// -replace with a script block as the replacement came with PowerShell 6.
function replaceProblems(tree) {
  const problems = [];
  for (const comparison of nodesOf(tree.rootNode, 'comparison_expression')) {
    const operator = operatorOf(comparison);
    if (!operator || !/^-[ci]?replace$/i.test(operator.text)) continue;
    const right = comparison.namedChildren[comparison.namedChildren.length - 1];
    if (nodesOf(right, 'script_block_expression').length > 0) {
      problems.push(`${where(comparison)} ${operator.text} with a script block (PowerShell 6)`);
    }
  }
  return problems;
}

// $x -eq $null filters a collection instead of testing it: $null goes on the left.
function nullProblems(tree) {
  const problems = [];
  for (const comparison of nodesOf(tree.rootNode, 'comparison_expression')) {
    const operator = operatorOf(comparison);
    if (!operator || !/^-[ci]?(eq|ne|gt|ge|lt|le)$/i.test(operator.text)) continue;
    const right = core(comparison.namedChildren[comparison.namedChildren.length - 1]);
    if (right.type === 'variable' && right.text.toLowerCase() === '$null') {
      problems.push(`${where(comparison)} $null on the right of ${operator.text}`);
    }
  }
  return problems;
}

// Case-insensitive regular expressions and wildcards fold letters by the current culture (a
// Turkish "I" is no "i"); so do @{} tables and ToLower/ToUpper. Only the culture of the user
// interface is ever read, to choose the language.
function cultureProblems(tree) {
  const problems = [];
  for (const comparison of nodesOf(tree.rootNode, 'comparison_expression')) {
    const operator = operatorOf(comparison);
    if (operator && /^-i?(not)?(match|like)$|^-i?(replace|split)$/i.test(operator.text)) {
      problems.push(`${where(comparison)} ${operator.text} folds case by the current culture; use the -c form or a CultureInvariant regex`);
    }
  }
  for (const statement of nodesOf(tree.rootNode, 'switch_statement')) {
    const parameters = nodesOf(statement, 'switch_parameter').filter((p) => p.parent.parent.id === statement.id ||
      p.parent.id === statement.id).map((c) => c.text.toLowerCase());
    if (parameters.some((p) => p === '-regex' || p === '-wildcard') && !parameters.includes('-casesensitive')) {
      problems.push(`${where(statement)} switch ${parameters.join(' ')} folds case by the current culture`);
    }
  }
  for (const call of nodesOf(tree.rootNode, 'invokation_expression')) {
    const member = call.namedChildren.find((c) => c.type === 'simple_name' || c.type === 'member_name');
    const args = call.namedChildren.find((c) => c.type === 'argument_list');
    if (!member || !args) continue;
    const name = member.text.toLowerCase();
    const argText = args.text;
    if ((name === 'tolower' || name === 'toupper') && /^\(\s*\)$/.test(argText)) {
      problems.push(`${where(call)} ${member.text}() folds case by the current culture`);
    }
    if (/^\[(system\.text\.regularexpressions\.)?regex\]$/i.test(call.namedChildren[0].text) &&
      /ignorecase/i.test(argText) && !/cultureinvariant/i.test(argText)) {
      problems.push(`${where(call)} regex IgnoreCase without CultureInvariant`);
    }
    if (/^\[(system\.)?string\]$/i.test(call.namedChildren[0].text) && name === 'compare' &&
      !/stringcomparison|culture/i.test(argText)) {
      problems.push(`${where(call)} [string]::Compare by the current culture`);
    }
  }
  for (const node of nodesOf(tree.rootNode, 'simple_name', 'type_identifier', 'verbatim_string_characters',
    'expandable_string_literal', 'generic_token')) {
    if (/CurrentCulture(?!UI)|CurrentCultureIgnoreCase/i.test(node.text.replace(/CurrentUICulture/gi, ''))) {
      problems.push(`${where(node)} ${node.text.slice(0, 40)}: the current culture`);
    }
  }
  // Digits are ASCII: \d also matches the digits of every other script, and Parse without a
  // culture reads the current culture's number format.
  const patterns = [];
  for (const comparison of nodesOf(tree.rootNode, 'comparison_expression')) {
    const operator = operatorOf(comparison);
    if (operator && /^-[ci]?(not)?(match|replace|split)$/i.test(operator.text)) patterns.push(comparison.namedChildren[comparison.namedChildren.length - 1]);
  }
  for (const call of nodesOf(tree.rootNode, 'invokation_expression')) {
    if (!/^\[(system\.text\.regularexpressions\.)?regex\]$/i.test(call.namedChildren[0].text)) continue;
    const args = call.namedChildren.find((c) => c.type === 'argument_list')?.namedChildren.find((c) => c.type === 'argument_expression_list');
    if (args?.namedChildren[1]) patterns.push(args.namedChildren[1]);
  }
  for (const cursor of walk(tree.rootNode)) {
    if (cursor.nodeType !== 'assignment_expression') continue;
    const node = cursor.currentNode;
    if (/pattern$/i.test(core(node.namedChildren[0]).text)) patterns.push(node.namedChildren[node.namedChildren.length - 1]);
  }
  for (const pattern of patterns) {
    for (const node of nodesOf(pattern, 'verbatim_string_characters', 'expandable_string_literal')) {
      if (/(^|[^\\])(\\\\)*\\d/.test(node.text)) problems.push(`${where(node)} \\d matches more than the ASCII digits; write [0-9]`);
    }
  }
  for (const call of nodesOf(tree.rootNode, 'invokation_expression')) {
    const [target] = call.namedChildren;
    if (!isNumberType(target) || !/^(try)?parse$/i.test(lastName(call) ?? '')) continue;
    const args = call.namedChildren.find((c) => c.type === 'argument_list');
    const count = args?.namedChildren.find((c) => c.type === 'argument_expression_list')?.namedChildren.length ?? 0;
    if (count < (/^try/i.test(lastName(call)) ? 3 : 2)) problems.push(`${where(call)} ${lastName(call)} by the current culture`);
  }
  // A name table written as @{} folds its keys by the current culture.
  const tables = new Set();
  for (const cursor of walk(tree.rootNode)) {
    if (cursor.nodeType !== 'assignment_expression') continue;
    const node = cursor.currentNode;
    let inside = false;
    for (let up = node.parent; up; up = up.parent) inside ||= up.type === 'function_statement';
    const value = core(node.namedChildren[node.namedChildren.length - 1]);
    if (!inside && value.type === 'hash_literal_expression') tables.add(core(node.namedChildren[0]).text.toLowerCase());
  }
  for (const call of nodesOf(tree.rootNode, 'invokation_expression')) {
    const [target, ...rest] = call.namedChildren;
    const member = rest.find((c) => c.type === 'simple_name' || c.type === 'member_name');
    if (!member || member.text.toLowerCase() !== 'containskey' || !tables.has(core(target).text.toLowerCase())) continue;
    const args = rest.find((c) => c.type === 'argument_list');
    const key = args && args.namedChildren.length === 1 ? core(args.namedChildren[0]) : null;
    if (!key || !['string_literal', 'verbatim_string_characters', 'expandable_string_literal'].includes(key.type)) {
      problems.push(`${where(call)} ${target.text} is an @{} table: its keys fold by the current culture`);
    }
  }
  return problems;
}

export function syntaxProblems(tree, source) {
  return [
    ...parseProblems(tree, source),
    ...escapeProblems(tree),
    ...numberProblems(tree),
    ...commandProblems(tree),
    ...replaceProblems(tree),
    ...nullProblems(tree),
    ...cultureProblems(tree),
  ];
}
