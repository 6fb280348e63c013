// The text tables: the same keys and placeholders in all four languages, the texts that must
// read exactly so (expected_texts.json), and each language's table in its own language.
import { literal, topLevelValue } from './script_tree.mjs';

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

// A Japanese or Traditional Chinese text that equals the English or Korean text of its key was
// copied, not translated; so was one without a letter of its own script. Latin names such as
// "Kiv Code" stay as they are inside the translated sentence; a text that is nothing but such a
// name is listed under "untranslated" in expected_texts.json.
const ownScript = {
  ko: /[\uAC00-\uD7A3]/u,
  ja: /[\u3040-\u30FF\u3400-\u9FFF]/u,
  'zh-TW': /[\u3400-\u9FFF]/u,
};

export function ownLanguageProblems(name, table, allowed = {}) {
  const problems = [];
  for (const lang of ['ko', 'ja', 'zh-TW']) {
    const entries = table.get(lang);
    if (!(entries instanceof Map)) continue;
    for (const [key, value] of entries) {
      if (typeof value !== 'string' || (allowed[lang] ?? []).includes(key)) continue;
      if (!ownScript[lang].test(value)) problems.push(`${name}.${lang}.${key} has no letter of its language: ${JSON.stringify(value)}`);
      if (lang === 'ko') continue;
      for (const other of ['en', 'ko']) {
        if (table.get(other)?.get(key) === value) problems.push(`${name}.${lang}.${key} is the ${other} text`);
      }
    }
  }
  return problems;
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
    ...ownLanguageProblems('labels', labels, expected.untranslated),
    ...ownLanguageProblems('releaseMessages', releaseMessages, expected.untranslated),
    ...ownLanguageProblems('consent', consent, expected.untranslated),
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

