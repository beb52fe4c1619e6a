// Loads the page scripts into Node without a DOM. The start/operations/assets
// helpers live in the inline script of index.html, so that one is cut out of
// the page and run in a context of its own.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const UI_DIR = path.resolve(__dirname, '..', '..', '..', 'ui');

function inlineScriptSource() {
  const html = fs.readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
  const re = /<script>([\s\S]*?)<\/script>/g;
  const found = [];
  let m;
  while ((m = re.exec(html)) !== null) found.push(m[1]);
  if (found.length !== 1) throw new Error('expected one inline script in index.html, found ' + found.length);
  return found[0];
}

function loadInline() {
  const module = { exports: {} };
  vm.runInNewContext(inlineScriptSource(), { module: module }, { filename: 'index.html#inline' });
  return module.exports;
}

module.exports = {
  UI_DIR,
  loadInline,
  inlineScriptSource,
  report: () => require(path.join(UI_DIR, 'report.js')),
  explorer: () => require(path.join(UI_DIR, 'explorer.js')),
  connections: () => require(path.join(UI_DIR, 'connections.js')),
  clock: () => require(path.join(UI_DIR, 'clock.js')),
  drift: () => require(path.join(UI_DIR, 'drift.js')),
  preview: () => require(path.join(UI_DIR, 'preview.js')),
  history: () => require(path.join(UI_DIR, 'history.js')),
};
