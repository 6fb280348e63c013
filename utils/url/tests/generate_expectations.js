// Regenerates expectations.json from corpus.json with Node's URL class, the oracle that the
// parser is compared with. Run by hand after changing the corpus:
//   node generate_expectations.js
// The tests read only the generated file, so building and testing need no Node.
'use strict';
const fs = require('fs');
const path = require('path');

const corpus = JSON.parse(fs.readFileSync(path.join(__dirname, 'corpus.json'), 'utf8'));
const lines = [];
for (const section of corpus) {
  for (const input of section.inputs) {
    const entry = { section: section.section, input };
    if (section.base !== undefined) entry.base = section.base;
    try {
      const url = new URL(input, section.base);
      Object.assign(entry, {
        href: url.href,
        origin: url.origin,
        protocol: url.protocol,
        username: url.username,
        password: url.password,
        hostname: url.hostname,
        port: url.port,
        pathname: url.pathname,
        search: url.search,
        hash: url.hash,
      });
    } catch (error) {
      entry.failure = true;
    }
    lines.push(JSON.stringify(entry));
  }
}
const header = { generator: `node ${process.version}`, icu: process.versions.icu };
const text = `{"oracle": ${JSON.stringify(header)},\n "cases": [\n${lines.join(',\n')}\n]}\n`;
fs.writeFileSync(path.join(__dirname, 'expectations.json'), text);
console.log(`${lines.length} cases written`);
