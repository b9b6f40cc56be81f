// Bundles the console's editor (editor.js) with esbuild into one file, and
// with it the names of the script API for completion, read from the
// declaration file.
//   node build.js <node_modules dir> <declaration file> <output file>
'use strict';

const fs = require('fs');
const path = require('path');

const modulesDir = path.resolve(process.argv[2]);
const declarations = fs.readFileSync(path.resolve(process.argv[3]), 'utf8');
const outFile = path.resolve(process.argv[4]);
const esbuild = require(path.join(modulesDir, 'esbuild'));

// The doc comment just before `at` in the declaration file, on one line.
function docBefore(text, at) {
  const before = text.slice(0, at).trimEnd();
  if (!before.endsWith('*/')) return '';
  const start = before.lastIndexOf('/**');
  if (start < 0) return '';
  return before.slice(start + 3, -2).replace(/^\s*\*\s?/gm, '').replace(/\s+/g, ' ').trim();
}

// Interfaces (inside `declare namespace Vantor` and at the top) and their
// members.
const types = {};
const ifaceRe = /interface\s+(\w+)(?:\s+extends[^{]+)?\s*\{/g;
let m;
while ((m = ifaceRe.exec(declarations)) !== null) {
  let depth = 1;
  let i = ifaceRe.lastIndex;
  const bodyStart = i;
  while (i < declarations.length && depth > 0) {
    if (declarations[i] === '{') depth++;
    else if (declarations[i] === '}') depth--;
    i++;
  }
  const body = declarations.slice(bodyStart, i - 1);
  const members = [];
  const memberRe = /^\s{2,4}(\w+)(\??)(\()?[^;\n]*/gm;
  let mm;
  let level = 0;
  let last = 0;
  while ((mm = memberRe.exec(body)) !== null) {
    // Only the interface's own members, not those of nested object types.
    for (const c of body.slice(last, mm.index)) level += c === '{' ? 1 : c === '}' ? -1 : 0;
    last = mm.index;
    if (level !== 0) continue;
    const line = mm[0].trim();
    members.push({ label: mm[1], type: mm[3] ? 'method' : 'property', detail: line.replace(/^\w+\??/, '').slice(0, 80), info: docBefore(body, mm.index) || undefined });
  }
  types[m[1]] = members;
}

// Globals: `declare var name: Type;` and `declare function name(...)`.
const globals = [];
const names = {};
const varRe = /declare var (\w+): ([\w.]+)/g;
while ((m = varRe.exec(declarations)) !== null) {
  const type = m[2].replace(/^Vantor\./, '');
  globals.push({ label: m[1], type: 'variable', detail: m[2], info: docBefore(declarations, m.index) || undefined });
  if (types[type]) names[m[1]] = type;
  if (type === 'BufferConstructor') names[m[1]] = type;
}
const fnRe = /declare function (\w+)\(([^)]*)\)/g;
while ((m = fnRe.exec(declarations)) !== null) {
  globals.push({ label: m[1], type: 'function', detail: `(${m[2]})`, info: docBefore(declarations, m.index) || undefined });
}
// The handlers' parameters by their usual names.
Object.assign(names, { context: 'Context', request: 'Request', command: 'Command', response: 'CommandResponse' });
for (const kw of ['function', 'return', 'var', 'if', 'else', 'for', 'while', 'callback', 'handler']) {
  globals.push({ label: kw, type: 'keyword' });
}

const generated = path.join(path.dirname(outFile), 'api.generated.js');
fs.mkdirSync(path.dirname(outFile), { recursive: true });
fs.writeFileSync(generated, `export const api = ${JSON.stringify({ types, globals, names })};\n`);
// The entry beside the generated names, so that its import finds them.
const entry = path.join(path.dirname(outFile), 'editor.entry.js');
fs.copyFileSync(path.join(__dirname, 'editor.js'), entry);

esbuild.buildSync({
  entryPoints: [entry],
  outfile: outFile,
  bundle: true,
  minify: true,
  format: 'iife',
  platform: 'browser',
  target: 'es2020',
  nodePaths: [modulesDir],
  legalComments: 'none',
  logLevel: 'warning',
});
const size = fs.statSync(outFile).size;
process.stdout.write(`console editor: ${outFile} (${size} bytes)\n`);
