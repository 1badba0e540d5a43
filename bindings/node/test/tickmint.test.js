'use strict';
// Tests of the tickmint package against the real library (TICKMINT_LIBRARY).
// Every scenario runs in its own process (scenarios/run.js); all are started
// at once, since each pays the library's 500 ms pauses.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { BAD_CALLS } = require('../scenarios/run.js');
const tickmint = require('..');

const RUNNER = path.join(__dirname, '..', 'scenarios', 'run.js');
const DOCS = path.join(__dirname, '..', '..', '..', 'docs', 'node.md');
const BASE_TIME_MS = 1582136402000;
const TWO_TO_53 = 2n ** 53n;

function runNode(args, options = {}) {
  return new Promise((resolve) => {
    execFile(process.execPath, args, { timeout: 60000, ...options }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr });
    });
  });
}

const started = {};
function scenario(name) {
  started[name] ??= runNode([RUNNER, name]);
  return started[name];
}
['defaults', 'reconfigure', 'rejectedLayout', 'rejectedWorkerId', 'refusedArguments', 'workers'].forEach(scenario);

async function scenarioOutput(name) {
  const done = await scenario(name);
  assert.equal(done.code, 0, `scenario ${name} failed:\n${done.stderr}`);
  return JSON.parse(done.stdout);
}

const low = (id, bits) => Number(BigInt(id) & ((1n << BigInt(bits)) - 1n));

test('the first id is a BigInt with worker 1, sequence 5 and the UTC tick', async () => {
  const first = await scenarioOutput('defaults');
  assert.equal(first.type, 'bigint');
  assert.equal(low(first.id, 12), (1 << 6) | 5);
  const tick = Number(BigInt(first.id) >> 12n);
  assert.ok(tick >= first.utcBeforeMs - BASE_TIME_MS && tick <= first.utcAfterMs - BASE_TIME_MS);
  assert.ok(BigInt(first.elapsedNs) >= 500000000n);
});

test('reconfigured ids carry the new worker id and an exact wide layout', async () => {
  const { narrow, wide, wideString } = await scenarioOutput('reconfigure');
  assert.equal(low(narrow.id, 12), (42 << 6) | 5);
  // SetOptions puts the worker id back to 1; 10 + 10 bits lift the id past
  // 2^53, where a Number would have lost its low bits.
  assert.equal(wide.type, 'bigint');
  assert.ok(BigInt(wide.id) > TWO_TO_53);
  assert.equal(low(wide.id, 20), (1 << 10) | 5);
  const tick = Number(BigInt(wide.id) >> 20n);
  assert.ok(tick >= narrow.utcBeforeMs - BASE_TIME_MS && tick <= wide.utcAfterMs - BASE_TIME_MS);
  assert.ok(BigInt(wideString) > BigInt(wide.id));
  assert.equal(tickmint.decode(wideString, 10, 10).workerId, 1);
});

test('a rejected setting is reported by the library, then nextId throws', async (t) => {
  const cases = [
    ['rejectedLayout', 'tickmint: error\uff1aWorkerIdBitLength + SeqBitLength <= 22'],
    ['rejectedWorkerId', 'tickmint: WorkerId error. (range:[0, 63 ]'],
  ];
  for (const [name, libraryLine] of cases) {
    await t.test(name, async () => {
      const done = await scenario(name);
      assert.notEqual(done.code, 0);
      const lines = done.stderr.split('\n');
      assert.equal(lines[0], libraryLine);
      const thrown = lines.findIndex((line) => line.startsWith('TickmintError: tickmint: NextId failed'));
      assert.ok(thrown > 0, done.stderr);
    });
  }
});

test('arguments that do not fit never reach the library', async () => {
  const done = await scenario('refusedArguments');
  assert.equal(done.stderr, '');
  const refused = JSON.parse(done.stdout);
  assert.deepEqual(refused.outcomes, BAD_CALLS.map(([, , expected]) => expected));
  // Any of them reaching the library would have changed worker id 7.
  assert.equal(Number((BigInt(refused.id) >> 6n) & 63n), 7);
});

test('worker threads draw distinct ids, each in increasing order', async () => {
  const { workers } = await scenarioOutput('workers');
  const all = new Set(workers.flat());
  assert.equal(all.size, workers.flat().length);
  for (const ids of workers) {
    const values = ids.map(BigInt);
    values.slice(1).forEach((value, i) => assert.ok(value > values[i], `${values[i]} then ${value}`));
  }
});

test('a library that cannot be loaded is named with both ways of finding it', async () => {
  const done = await runNode(['-e', 'require(".")'], {
    cwd: path.join(__dirname, '..'),
    env: { ...process.env, TICKMINT_LIBRARY: '/nonexistent/libtickmint.so.1' },
  });
  assert.match(done.stderr, /tickmint: cannot load "\/nonexistent\/libtickmint.so.1": set TICKMINT_LIBRARY .*LD_LIBRARY_PATH/);
});

test('without TICKMINT_LIBRARY the library is found on LD_LIBRARY_PATH', async () => {
  const env = { ...process.env, LD_LIBRARY_PATH: path.dirname(process.env.TICKMINT_LIBRARY) };
  delete env.TICKMINT_LIBRARY;
  const done = await runNode(['-e', 'console.log(typeof require(".").decode)'], { cwd: path.join(__dirname, '..'), env });
  assert.equal(done.stderr, '');
  assert.equal(done.stdout, 'function\n');
});

test('decode gives the fields of a BigInt or a decimal string', () => {
  // Worker 1, sequence 5, drawn on 2026-12-20 at 23:54:13.491 UTC.
  const expected = {
    tick: 215674451491n,
    unixMs: 1797810853491n,
    time: new Date('2026-12-20T23:54:13.491Z'),
    workerId: 1,
    sequence: 5,
    kind: 'ordinary',
  };
  assert.deepEqual(tickmint.decode(883402553307205n), expected);
  assert.deepEqual(tickmint.decode('883402553307205'), expected);
});

test('sequence 1 to 4 marks a rollback id', () => {
  const base = (215674451491n << 12n) | (3n << 6n);
  const kinds = [0n, 1n, 2n, 3n, 4n, 5n, 6n].map((sequence) => tickmint.decode(base | sequence).kind);
  assert.deepEqual(kinds, ['ordinary', 'rollback', 'rollback', 'rollback', 'rollback', 'ordinary', 'ordinary']);
});

test('decode refuses what no library could have issued', () => {
  const cases = [
    [[883402553307205], TypeError],
    [['88340255330720x'], TypeError],
    [['-5'], TypeError],
    [[0n], RangeError],
    [[2n ** 63n], RangeError],
    [[883402553307205n, 0, 6], RangeError],
    [[883402553307205n, 6, 2], RangeError],
    [[883402553307205n, 11, 12], RangeError],
    [[2n ** 63n - 1n, 1, 3], RangeError],
  ];
  for (const [args, error] of cases) {
    assert.throws(() => tickmint.decode(...args), error, String(args));
  }
});

// The C header's helpers wrote their fields for the same ids to the file
// named by TICKMINT_HEADER_FIELDS (bindings/tests/header_fields.c).
test('decode gives the header helpers\' fields', { skip: !process.env.TICKMINT_HEADER_FIELDS }, () => {
  const rows = fs.readFileSync(process.env.TICKMINT_HEADER_FIELDS, 'utf8').trim().split('\n');
  assert.ok(rows.length > 0);
  for (const row of rows) {
    const [id, w, s, tick, unixMs, workerId, sequence, rollback] = row.split(' ');
    const decoded = tickmint.decode(id, Number(w), Number(s));
    assert.deepEqual(
      [decoded.tick, decoded.unixMs, decoded.time.getTime(), decoded.workerId, decoded.sequence, decoded.kind],
      [BigInt(tick), BigInt(unixMs), Number(unixMs), Number(workerId), Number(sequence), rollback === '1' ? 'rollback' : 'ordinary'],
      row,
    );
  }
});

test('every JavaScript example in docs/node.md runs', async () => {
  const page = fs.readFileSync(DOCS, 'utf8');
  const examples = [...page.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((match) => match[1]);
  assert.ok(examples.length > 0, 'docs/node.md holds no js example');
  // Run from a folder where require('tickmint') resolves to this package.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tickmint-docs-'));
  fs.mkdirSync(path.join(folder, 'node_modules'));
  fs.symlinkSync(path.join(__dirname, '..'), path.join(folder, 'node_modules', 'tickmint'));
  try {
    const runs = examples.map((example, index) => {
      const file = path.join(folder, `example${index}.js`);
      fs.writeFileSync(file, example);
      return runNode([file], { cwd: folder });
    });
    for (const [index, run] of (await Promise.all(runs)).entries()) {
      assert.equal(run.code, 0, `example ${index}:\n${examples[index]}\n${run.stderr}`);
    }
  } finally {
    fs.rmSync(folder, { recursive: true });
  }
});
