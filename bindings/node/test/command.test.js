'use strict';
// `npx tickmint` (bin/tickmint.js) against the tickmint command's own cases
// (tests/data/cli_cases.json), each run as a user runs it, in a process of
// its own, and what only the port has to show. Needs TICKMINT_LIBRARY (the
// library that next draws from).

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const CASES = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', '..', 'tests', 'data', 'cli_cases.json'), 'utf8')).cases;
const FAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1';
const COMMAND = [process.execPath, path.join(__dirname, '..', 'bin', 'tickmint.js')];
// Far from UTC all year: a time taken from the local clock shows.
const ZONE = 'Asia/Kolkata';

// Runs argv with `input` on standard input; its output as latin1 text.
function run(argv, { input = '', env = process.env } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), { env: { ...env, TZ: ZONE } });
    const out = [];
    const err = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => err.push(chunk));
    child.on('error', reject);
    child.on('close', (code) =>
      resolve({ code, stdout: Buffer.concat(out).toString('latin1'), stderr: Buffer.concat(err).toString('latin1') }),
    );
    child.stdin.on('error', () => {}); // a command that stops reading early
    child.stdin.end(Buffer.from(input, 'latin1'));
  });
}

function runCase(c) {
  const env = { ...process.env };
  if (c.clock !== undefined) {
    Object.assign(env, {
      LD_PRELOAD: FAKETIME,
      FAKETIME_FMT: '%s',
      FAKETIME: `@${c.clock}`,
      FAKETIME_DONT_FAKE_MONOTONIC: '1',
    });
  }
  let argv = [...COMMAND, ...c.args];
  if (c.shell !== undefined) argv = ['/bin/sh', '-c', c.shell, 'sh', 'timeout', '20', ...argv];
  return run(argv, { input: c.stdin ?? '', env });
}

test("the command's cases give its output and exit status", async (t) => {
  assert.ok(CASES.length > 0);
  const cases = CASES.filter((c) => c.clock === undefined || fs.existsSync(FAKETIME));
  const runs = await Promise.all(cases.map(runCase));
  for (const [index, done] of runs.entries()) {
    const c = cases[index];
    await t.test(c.name, () => {
      if (c.out !== undefined) assert.equal(done.stdout, c.out);
      assert.equal(done.stderr, c.err);
      assert.equal(done.code, c.status);
    });
  }
});

test('help goes to standard output', async () => {
  const cases = [
    [['--help'], 'Usage: tickmint COMMAND [OPTION]... [ARGUMENT]...'],
    [['next', '-h'], 'Usage: tickmint next [-n COUNT] [-w N] [--json]'],
    [['decode', '--he'], 'Usage: tickmint decode [-l W+S] [--json] [ID...]'],
  ];
  for (const [args, firstLine] of cases) {
    const done = await run([...COMMAND, ...args]);
    assert.equal(done.stdout.split('\n')[0], firstLine);
    assert.deepEqual([done.stderr, done.code], ['', 0]);
  }
});

test('next draws ids of its worker that decode reads back', async () => {
  const drawn = await run([...COMMAND, 'next', '-n', '3', '--worker-id=9']);
  assert.deepEqual([drawn.stderr, drawn.code], ['', 0]);
  const ids = drawn.stdout.trim().split('\n').map(BigInt);
  assert.equal(ids.length, 3);
  assert.ok(ids[0] < ids[1] && ids[1] < ids[2]);
  const decoded = await run([...COMMAND, 'decode', '--json'], { input: drawn.stdout });
  assert.deepEqual([decoded.stderr, decoded.code], ['', 0]);
  const rows = decoded.stdout.trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(rows.map((row) => row.id), ids.map(String));
  assert.deepEqual(new Set(rows.map((row) => row.worker_id)), new Set([9]));
});
