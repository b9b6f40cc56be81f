// Bundles the script packages into standalone browser bundles, one file per
// global name, for embedding into the script runtime.
//   node build.js <node_modules dir> <output dir>
'use strict';

const path = require('path');
const fs = require('fs');

const modulesDir = path.resolve(process.argv[2]);
const outDir = path.resolve(process.argv[3]);
const esbuild = require(path.join(modulesDir, 'esbuild'));

const pkg = (name) => path.join(modulesDir, name);

// File name, entry, global name, language target.
const bundles = [
  ['bcd.js', path.join(__dirname, 'src', 'bcd.js'), 'bcd', 'es2015'],
  ['buffer.js', pkg('buffer/index.js'), 'Buffer', 'es2015'],
  ['lodash.js', pkg('lodash/lodash.js'), 'lodash', 'es5'],
  ['crypto-js.js', pkg('crypto-js/index.js'), 'cryptoJs', 'es2015'],
  ['moment.js', pkg('moment/moment.js'), 'moment', 'es5'],
  ['xml-js.js', pkg('xml-js/lib/index.js'), 'xmlJs', 'es2015'],
  ['formulajs.js', pkg('@formulajs/formulajs/lib/cjs/index.cjs'), 'formulajsformulajs', 'es2015'],
  ['iconv-lite.js', pkg('iconv-lite/lib/index.js'), 'iconvLite', 'es2015'],
];

fs.mkdirSync(outDir, { recursive: true });
for (const [file, entry, globalName, target] of bundles) {
  esbuild.buildSync({
    entryPoints: [entry],
    outfile: path.join(outDir, file),
    bundle: true,
    format: 'iife',
    platform: 'browser',
    globalName,
    target,
    drop: ['console'],
    nodePaths: [modulesDir],
    // Node's stream module has no browser counterpart here; the packages
    // that ask for it fall back when the lookup fails.
    external: ['stream'],
    logLevel: 'warning',
    legalComments: 'none',
    minifyWhitespace: true,
    minifySyntax: true,
  });
}
