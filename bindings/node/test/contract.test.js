'use strict';
// The Node.js row of the bindings' contract (docs/bindings.md), checked
// against the package: each name in backquotes is what the package takes or
// throws. Catches a table and a package that have drifted apart.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const tickmint = require('..');

const TABLE = path.join(__dirname, '..', '..', '..', 'docs', 'bindings.md');
const MISSING = '/nonexistent/libtickmint.so.1';

// The cells of BINDING's row, each as the names in backquotes in it.
function row(binding) {
  const lines = fs.readFileSync(TABLE, 'utf8').split('\n');
  const split = (line) => line.replace(/^\||\|$/g, '').split('|').map((cell) => cell.trim());
  const columns = split(lines.find((line) => line.startsWith('| binding |')));
  const cells = split(lines.find((line) => line.startsWith(`| ${binding} |`)));
  return Object.fromEntries(columns.map((column, i) => [column, [...cells[i].matchAll(/`([^`]+)`/g)].map((m) => m[1])]));
}

const cells = row('Node.js');

test('a refused argument throws the types of the table', () => {
  const [outOfRange, notANumber] = cells['a refused argument'];
  assert.throws(() => tickmint.setWorkerId(64), (error) => error.constructor.name === outOfRange);
  assert.throws(() => tickmint.setWorkerId('7'), (error) => error.constructor.name === notANumber);
});

test('the variable of the table names the library and is not replaced', () => {
  const [failure] = cells["the library's failure"];
  const [variable] = cells['where the library comes from'].filter((name) => name === name.toUpperCase());
  const probe = `try { require(${JSON.stringify(path.join(__dirname, '..'))}).nextId(); }
    catch (error) { console.log(error.name, error.message); }`;
  const out = execFileSync(process.execPath, ['-e', probe], { env: { ...process.env, [variable]: MISSING } });
  assert.ok(out.toString().startsWith(`${failure} tickmint: cannot load ${variable}=${JSON.stringify(MISSING)}`), out.toString());
});
