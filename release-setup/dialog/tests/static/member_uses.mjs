// The members the script uses on the objects it creates: every property read or set, method
// called and event handler added (add_X), each as the chain of members that leads to it from
// a type, so that a check against the assemblies themselves can walk it (MemberCheck.cs).
//
// The script is untyped; the types come from what it creates (New-Object), from the static
// members of named types, and from there through variables, the fields of its hash-table
// records ($ui.form, $consent.Install), what its functions return and the arguments its
// functions are given. A value whose type is not known this way is not checked.
import { core, nodesOf, where } from './script_tree.mjs';

const unknown = Symbol('ambiguous');

// The type named by a type literal or a New-Object argument; a chain is that name followed
// by member steps, "Name" for a property or field and "Name()" for a method.
const typeName = (text) => text.replace(/^\[|\]$/g, '').trim();

function lastName(node) {
  const names = node.namedChildren.filter((c) => c.type === 'simple_name' || c.type === 'member_name');
  return names.length ? names[names.length - 1].text : null;
}

const isStatic = (node) => node.children.some((c) => c.type === '::');

function scopeOf(node) {
  for (let up = node.parent; up; up = up.parent) {
    if (up.type === 'function_statement') return up;
  }
  return null;
}

const functionName = (fn) => fn.namedChildren.find((c) => c.type === 'function_name')?.text.toLowerCase();

function parametersOf(fn) {
  const declared = fn.namedChildren.find((c) => c.type === 'function_parameter_declaration');
  return declared ? nodesOf(declared, 'script_parameter').map((p) =>
    p.namedChildren.find((c) => c.type === 'variable')?.text.toLowerCase()) : [];
}

// The parameters of a script block, in lower case; its param block stands first in it or in
// its body.
function blockParameters(block) {
  const body = block.namedChildren.find((c) => c.type === 'script_block');
  const declared = block.namedChildren.find((c) => c.type === 'param_block') ??
    body?.namedChildren.find((c) => c.type === 'param_block');
  return declared ? nodesOf(declared, 'script_parameter').map((p) =>
    p.namedChildren.find((c) => c.type === 'variable')?.text.toLowerCase()) : [];
}

const commandName = (command) => command.namedChildren.find((c) => c.type === 'command_name')?.text.toLowerCase();
const commandArguments = (command) =>
  (command.namedChildren.find((c) => c.type === 'command_elements')?.namedChildren ?? [])
    .filter((c) => c.type !== 'command_argument_sep');

function argumentCount(node) {
  const list = node.namedChildren.find((c) => c.type === 'argument_list');
  if (!list) return null;
  const expressions = list.namedChildren.find((c) => c.type === 'argument_expression_list');
  return expressions ? expressions.namedChildren.length : 0;
}

// Two plain types make their union ("A+B"), which the check reads as their common base class
// (the Control that every control of the layout list is); anything else that differs is
// ambiguous.
function put(table, key, chain) {
  if (!chain) return;
  const had = table.get(key);
  if (had === undefined) {
    table.set(key, chain);
  } else if (had !== unknown && had.join('|') !== chain.join('|')) {
    const plain = had.length === 1 && chain.length === 1;
    table.set(key, plain ? [[...new Set([...had[0].split('+'), ...chain[0].split('+')])].sort().join('+')] : unknown);
  }
}

const get = (table, key) => {
  const found = table.get(key);
  return found === unknown ? null : found ?? null;
};

export function memberUses(tree) {
  const functions = new Map(nodesOf(tree.rootNode, 'function_statement').map((fn) => [functionName(fn), fn]));
  const assignments = nodesOf(tree.rootNode, 'assignment_expression');
  const hashEntries = nodesOf(tree.rootNode, 'hash_entry');
  const commands = nodesOf(tree.rootNode, 'command');
  const returns = nodesOf(tree.rootNode, 'flow_control_statement').filter((r) => /^return\b/i.test(r.text));
  const loops = nodesOf(tree.rootNode, 'foreach_statement');
  // The variables that hold hash tables, whose fields are the script's own records.
  const holders = new Set(assignments.filter((a) => core(a.namedChildren[0]).type === 'variable' &&
    /^(\[ordered\])?@\{/i.test(core(a.namedChildren[a.namedChildren.length - 1]).text))
    .map((a) => core(a.namedChildren[0]).text.toLowerCase()));
  // Loop variables over a list of hash tables ($ui.layout), by the list's record key.
  const itemLists = new Map();
  const isRecord = (node) => node.type === 'variable' && (holders.has(node.text.toLowerCase()) || itemLists.has(itemKey(node)));
  const recordKey = (node) => itemLists.get(itemKey(node)) ?? node.text.toLowerCase();
  let variables = new Map(); // "function|$name" -> chain
  let records = new Map(); // "$name.field" -> chain; "$name.field[]" for the items of a list
  let results = new Map(); // function -> chain
  const hashLists = new Set(); // the lists whose items are hash tables

  const variableKey = (node, name) => `${scopeOf(node) ? functionName(scopeOf(node)) : ''}|${name.toLowerCase()}`;
  function itemKey(node) {
    return variableKey(node, node.text);
  }
  // The script blocks that variables hold, by the variable.
  const blocks = new Map(assignments.filter((a) => core(a.namedChildren[0]).type === 'variable' &&
    core(a.namedChildren[a.namedChildren.length - 1]).type === 'script_block_expression')
    .map((a) => [variableKey(a, core(a.namedChildren[0]).text), core(a.namedChildren[a.namedChildren.length - 1])]));
  // A parameter of an event handler ($x.add_Click({ param($source, $e) ... })): the sender is
  // the object itself, the others are the event's own arguments ("add_Click()@1").
  function handlerParameter(node) {
    const name = node.text.toLowerCase();
    for (let block = node.parent; block; block = block.parent) {
      if (block.type !== 'script_block_expression') continue;
      const index = blockParameters(block).indexOf(name);
      if (index < 0) continue;
      let call = block.parent;
      while (call && call.type !== 'invokation_expression' && call.type !== 'statement_list') call = call.parent;
      const event = call?.type === 'invokation_expression' ? lastName(call) : null;
      if (!event || !/^add_/i.test(event)) return undefined;
      const receiver = typeOf(call.namedChildren[0]);
      if (!receiver) return null;
      return index === 0 ? receiver : [...receiver, `${event}()@${index}`];
    }
    return undefined;
  }

  function variableType(node) {
    const name = node.text.toLowerCase();
    const parameter = handlerParameter(node);
    if (parameter !== undefined) return parameter;
    return get(variables, variableKey(node, name)) ?? get(variables, `|${name}`);
  }

  function typeOf(node) {
    const n = core(node);
    switch (n.type) {
      case 'variable':
        return variableType(n);
      case 'parenthesized_expression':
        return n.namedChildren.length === 1 ? typeOf(n.namedChildren[0]) : null;
      case 'command': {
        const name = commandName(n);
        if (name === 'new-object') {
          const [first, second] = commandArguments(n);
          const given = first && /^-typename$/i.test(first.text) ? second : first;
          return given && given.type === 'generic_token' ? [typeName(given.text)] : null;
        }
        return get(results, name);
      }
      case 'cast_expression': {
        const cast = n.namedChildren.find((c) => c.type === 'type_literal');
        return cast && !/^\[(void|string|int|bool|double|single|long|byte|array|object|scriptblock|pscustomobject|ordered)\]$/i.test(cast.text)
          ? [typeName(cast.text)] : null;
      }
      case 'member_access':
      case 'invokation_expression': {
        const [target] = n.namedChildren;
        const name = lastName(n);
        if (!name) return null;
        const step = n.type === 'invokation_expression' ? `${name}()` : name;
        const base = core(target);
        if (isStatic(n) && base.type === 'type_literal') return [typeName(base.text), `::${step}`];
        if (isRecord(base) && !isStatic(n)) return get(records, `${recordKey(base)}.${name.toLowerCase()}`);
        const chain = typeOf(target);
        return chain ? [...chain, step] : null;
      }
      default:
        return null;
    }
  }

  // Each pass learns from the last one's types (function results feed records, records feed
  // arguments), until a pass learns nothing new.
  const state = () => JSON.stringify([...variables, ...records, ...results].map(([k, v]) => [k, v === unknown ? '?' : v]));
  for (let pass = 0, before = null; pass < 20 && before !== state(); pass++) {
    before = state();
    const nextVariables = new Map();
    const nextRecords = new Map();
    const nextResults = new Map();
    for (const assignment of assignments) {
      const target = core(assignment.namedChildren[0]);
      const chain = typeOf(assignment.namedChildren[assignment.namedChildren.length - 1]);
      if (target.type === 'variable') put(nextVariables, variableKey(assignment, target.text), chain);
      if (target.type === 'member_access' && isRecord(core(target.namedChildren[0]))) {
        put(nextRecords, `${recordKey(core(target.namedChildren[0]))}.${lastName(target).toLowerCase()}`, chain);
      }
    }
    for (const entry of hashEntries) {
      const literal = entry.parent?.parent;
      let holder = null;
      for (let up = literal; up; up = up.parent) {
        if (up.type === 'assignment_expression') {
          const target = core(up.namedChildren[0]);
          if (target.type === 'variable' && core(up.namedChildren[up.namedChildren.length - 1]).id === literal.id) holder = target.text.toLowerCase();
          break;
        }
      }
      const [key, value] = entry.namedChildren;
      if (holder && key && value) put(nextRecords, `${holder}.${core(key).text.toLowerCase()}`, typeOf(value));
    }
    // The items of a list record, as they are added ([void]$consent.Boxes.Add($box)).
    for (const call of nodesOf(tree.rootNode, 'invokation_expression')) {
      const [target] = call.namedChildren;
      const base = core(target);
      if (lastName(call)?.toLowerCase() !== 'add' || base.type !== 'member_access') continue;
      const owner = core(base.namedChildren[0]);
      const argumentList = call.namedChildren.find((c) => c.type === 'argument_list');
      const args = argumentList?.namedChildren.find((c) => c.type === 'argument_expression_list')?.namedChildren ?? [];
      if (owner.type !== 'variable' || args.length !== 1) continue;
      const list = `${owner.text.toLowerCase()}.${lastName(base).toLowerCase()}[]`;
      const item = core(args[0]);
      if (item.type === 'hash_literal_expression') {
        for (const entry of nodesOf(item, 'hash_entry').filter((e) => e.parent.parent.id === item.id)) {
          const [key, value] = entry.namedChildren;
          put(nextRecords, `${list}.${core(key).text.toLowerCase()}`, typeOf(value));
        }
        hashLists.add(list);
      } else {
        put(nextRecords, list, typeOf(args[0]));
      }
    }
    for (const loop of loops) {
      const [variable, collection] = loop.namedChildren;
      const base = core(collection);
      if (variable?.type !== 'variable' || base.type !== 'member_access') continue;
      const owner = core(base.namedChildren[0]);
      if (owner.type !== 'variable') continue;
      const list = `${owner.text.toLowerCase()}.${lastName(base).toLowerCase()}[]`;
      if (hashLists.has(list)) itemLists.set(variableKey(loop, variable.text), list);
      else put(nextVariables, variableKey(loop, variable.text), get(records, list));
    }
    for (const statement of returns) {
      const fn = scopeOf(statement);
      if (fn && statement.namedChildren.length > 0) put(nextResults, functionName(fn), typeOf(statement.namedChildren[statement.namedChildren.length - 1]));
    }
    // A function's parameters take the types of the arguments its callers give by position; so
    // do those of a script block that a variable holds and & runs (& $add $logo 'logo').
    for (const command of commands) {
      const invoked = command.namedChildren[0]?.type === 'command_invokation_operator' ? core(command.namedChildren[1]) : null;
      if (invoked?.type === 'variable') {
        const block = blocks.get(variableKey(command, invoked.text));
        const names = block ? blockParameters(block) : [];
        commandArguments(command).forEach((argument, i) => {
          if (names[i]) put(nextVariables, variableKey(command, names[i]), typeOf(argument));
        });
        continue;
      }
      const fn = functions.get(commandName(command));
      if (!fn) continue;
      const names = parametersOf(fn);
      commandArguments(command).forEach((argument, i) => {
        if (names[i] && !argument.type.startsWith('command_parameter')) {
          put(nextVariables, `${functionName(fn)}|${names[i]}`, typeOf(argument));
        }
      });
    }
    variables = nextVariables;
    records = nextRecords;
    results = nextResults;
  }

  // Every use of a member on a typed value, with what it does there.
  const uses = [];
  for (const node of nodesOf(tree.rootNode, 'member_access', 'invokation_expression')) {
    const chain = typeOf(node);
    if (!chain || chain.length < 2) continue;
    const [target] = node.namedChildren;
    const base = core(target);
    if (isRecord(base) && !isStatic(node)) continue;
    let kind = node.type === 'invokation_expression' ? 'call' : 'get';
    let up = node;
    while (up.parent && up.parent.namedChildCount === 1 && up.parent.type !== 'assignment_expression') up = up.parent;
    const assignment = up.parent?.type === 'left_assignment_expression' ? up.parent.parent : up.parent;
    if (assignment?.type === 'assignment_expression' && core(assignment.namedChildren[0]).id === node.id) kind = 'set';
    uses.push({ where: where(node), kind, chain });
  }
  for (const command of commands) {
    if (commandName(command) !== 'new-object') continue;
    const [first] = commandArguments(command);
    if (!first || first.type !== 'generic_token') continue;
    const count = argumentCount(command.namedChildren.find((c) => c.type === 'command_elements'));
    uses.push({ where: where(command), kind: count === null ? 'new' : `new${count}`, chain: [typeName(first.text)] });
  }
  return uses;
}

// One line per use: place, what it does, and the chain joined by "|".
export const formatUses = (uses) => uses.map((u) => `${u.where}\t${u.kind}\t${u.chain.join('|')}`).join('\n') + '\n';
