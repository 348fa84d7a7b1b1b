'use strict';

// The page units that must run in an ES5 engine, and the one global each
// publishes when loaded as a plain script.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

// What an ES5 engine cannot parse.
const SYNTAX = [/\blet\s/, /\bconst\s/, /=>/, /`/, /\bclass\s/, /\.\.\./, /\bof\b/, /\basync\b/,
  /\bawait\b/];
// Library names and methods an ES5 engine lacks.
const LIBRARY = [/\b(Map|Set|Symbol|Promise)\b/,
  /\b(padStart|includes|startsWith|endsWith|repeat|assign|from|entries)\(/];

// In the page's order; dom.js may name Promise: it only passes on what a
// handler returned.
const UNITS = [
  ['core.js', 'POSCore', SYNTAX.concat(LIBRARY)],
  ['adapters.js', 'POSAdapters', SYNTAX.concat(LIBRARY)],
  ['dom.js', 'POSDom', SYNTAX],
  ['receipt.js', 'POSReceipt', SYNTAX.concat(LIBRARY)],
  ['paper.js', 'POSPaper', SYNTAX.concat(LIBRARY)],
  ['snapshots.js', 'POSSnapshots', SYNTAX.concat(LIBRARY)],
];

// Comments, strings and regular expressions stripped crudely.
function codeOf(file) {
  return fs.readFileSync(path.join(__dirname, file), 'utf8')
    .replace(/\/\/[^\n]*/g, '')
    .replace(/'(?:[^'\\\n]|\\.)*'/g, "''")
    .replace(/\/(?:[^/\\\n]|\\.)+\/[gimy]*/g, '/r/');
}

test('the page units are ES5', () => {
  for (const [file, , banned] of UNITS) {
    const code = codeOf(file);
    for (const bad of banned) assert.doesNotMatch(code, bad, file);
  }
});

test('loaded as plain scripts in page order, each unit publishes only its global', () => {
  const sandbox = {};
  vm.createContext(sandbox);
  for (const [file, global] of UNITS) {
    const before = Object.keys(sandbox);
    vm.runInContext(fs.readFileSync(path.join(__dirname, file), 'utf8'), sandbox, { filename: file });
    assert.deepEqual(Object.keys(sandbox).filter((k) => !before.includes(k)), [global], file);
  }
  assert.equal(sandbox.POSCore.fmt(1234567), '1,234,567');
  assert.equal(sandbox.POSReceipt.thaiDay('2026-12-16'), '16/12/2569');
});
