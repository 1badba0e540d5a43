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

const LOADED_COPIES = `
const fs = require('node:fs');
if (process.argv[2]) require('koffi').load(process.argv[2]);
const tickmint = require('tickmint');
console.log(tickmint.decode(883402553307205n).workerId);
tickmint.nextId();
const maps = fs.readFileSync('/proc/self/maps', 'utf8').split('\\n').filter((line) => line.includes('libtickmint'));
console.log(JSON.stringify([...new Set(maps.map((line) => fs.realpathSync(line.split(/\\s+/).pop())))].sort()));
`;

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

test('a value the library refuses throws, naming its range, and never reaches the library', async (t) => {
  const cases = [
    ['rejectedLayout', 'RangeError: workerIdBitLength + seqBitLength must be at most 22, not 10 + 13'],
    ['rejectedWorkerId', 'RangeError: workerId must be 0 to 63, not 64'],
  ];
  for (const [name, message] of cases) {
    await t.test(name, async () => {
      const done = await scenario(name);
      assert.notEqual(done.code, 0);
      assert.ok(!done.stderr.includes('tickmint: '), done.stderr); // the library reported nothing
      assert.ok(done.stderr.split('\n').includes(message), done.stderr);
    });
  }
});

const CASES = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'tests', 'argument_cases.json'), 'utf8'));

test('the binding refuses exactly what the library refuses', async (t) => {
  const rows = [
    ...CASES.set_worker_id.map((args) => ['setWorkerId', args]),
    ...CASES.set_options.map((args) => ['setOptions', args]),
  ];
  const runs = rows.map(([call, args]) => runNode([RUNNER, 'argumentCase', call, JSON.stringify(args)]));
  for (const [index, done] of (await Promise.all(runs)).entries()) {
    const [call, args] = rows[index];
    await t.test(`${call}(${args})`, () => {
      assert.equal(done.code, 0, done.stderr);
      const report = JSON.parse(done.stdout);
      assert.ok(report.nextId !== null, `the generator is unusable: the binding let it through (${report.error})`);
      assert.equal(report.asBigInt.refused, report.asNumber.refused);
      if (report.asNumber.refused === null) {
        // The values reached the library as given: the next id has this
        // worker id, and its tick is now under this layout.
        const fields = call === 'setOptions' ? tickmint.decode(report.nextId, ...args) : tickmint.decode(report.nextId);
        assert.equal(fields.workerId, call === 'setWorkerId' ? args[0] : 1);
        assert.ok(Math.abs(Number(fields.unixMs) - report.utcMs) < 60000, `${fields.time.toISOString()}`);
        return;
      }
      assert.equal(report.asNumber.refused, 'RangeError');
      assert.equal(report.library ?? 'rejected', 'rejected', 'the library accepts it');
      assert.match(report.asNumber.message, /^(workerId|workerIdBitLength|seqBitLength)\b.* must be /);
    });
  }
});

const FAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1';

test('a clock before the base time is refused and leaves the generator usable', { skip: !fs.existsSync(FAKETIME) }, async (t) => {
  const clock = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tickmint-clock-')), 'offset');
  t.after(() => fs.rmSync(path.dirname(clock), { recursive: true }));
  fs.writeFileSync(clock, '+0');
  const env = {
    ...process.env,
    LD_PRELOAD: FAKETIME,
    FAKETIME_TIMESTAMP_FILE: clock,
    FAKETIME_NO_CACHE: '1',
    FAKETIME_DONT_FAKE_MONOTONIC: '1',
  };
  const done = await runNode([RUNNER, 'clockBehind'], { env });
  assert.equal(done.code, 0, done.stderr);
  const report = JSON.parse(done.stdout);
  assert.match(report.binding, /^TickmintError: tickmint: the system clock reads [0-9]+ ms since 1970, before the base time/);
  assert.ok(BigInt(report.afterBinding) > BigInt(report.first));
  assert.equal(report.afterLibrary, '0');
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

// Which copy of the library the package loads. Every copy is a file of its
// own, so the loader would map each one it is given. The package is a copy
// of this one in a scratch project, with or without a copy of its own for
// this platform (native/linux-x64/libtickmint.so.1 and the like).
test('the first copy in the load order is the only one loaded', async (t) => {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tickmint-load-')));
  t.after(() => fs.rmSync(root, { recursive: true }));
  const library = process.env.TICKMINT_LIBRARY;
  const copies = {};
  for (const name of ['preloaded', 'explicit', 'system']) {
    fs.mkdirSync(path.join(root, name));
    copies[name] = path.join(root, name, 'libtickmint.so.1');
    fs.copyFileSync(library, copies[name]);
  }
  for (const project of ['bundled', 'unbundled']) {
    const modules = path.join(root, project, 'node_modules');
    fs.mkdirSync(path.join(modules, 'tickmint'), { recursive: true });
    for (const file of ['index.js', 'package.json']) {
      fs.copyFileSync(path.join(__dirname, '..', file), path.join(modules, 'tickmint', file));
    }
    fs.symlinkSync(path.join(__dirname, '..', 'node_modules', 'koffi'), path.join(modules, 'koffi'));
    fs.writeFileSync(path.join(root, project, 'load.js'), LOADED_COPIES);
    if (project === 'bundled') {
      const folder = path.join(modules, 'tickmint', 'native', `${process.platform}-${process.arch}`);
      fs.mkdirSync(folder, { recursive: true });
      copies.bundled = path.join(folder, 'libtickmint.so.1');
      fs.copyFileSync(library, copies.bundled);
    }
  }
  const load = (preloaded, explicit, bundled, system) => {
    const env = { ...process.env };
    delete env.TICKMINT_LIBRARY;
    delete env.LD_LIBRARY_PATH;
    if (explicit) env.TICKMINT_LIBRARY = copies[explicit] ?? explicit;
    if (system) env.LD_LIBRARY_PATH = path.join(root, 'system');
    const project = path.join(root, bundled ? 'bundled' : 'unbundled');
    return runNode(['load.js', preloaded ? copies.preloaded : ''], { cwd: project, env });
  };
  const cases = [
    // preloaded, TICKMINT_LIBRARY, bundled, on LD_LIBRARY_PATH -> loaded
    [true, 'explicit', true, true, 'preloaded'],
    [false, 'explicit', true, true, 'explicit'],
    [false, null, true, true, 'bundled'],
    [false, null, false, true, 'system'],
  ];
  for (const [preloaded, explicit, bundled, system, expected] of cases) {
    await t.test(expected, async () => {
      const done = await load(preloaded, explicit, bundled, system);
      assert.equal(done.code, 0, done.stderr);
      assert.equal(done.stdout.trim().split('\n').pop(), JSON.stringify([copies[expected]]));
    });
  }
  await t.test('a TICKMINT_LIBRARY that cannot be loaded is not replaced', async () => {
    const done = await load(false, '/nonexistent/libtickmint.so.1', true, true);
    assert.notEqual(done.code, 0);
    assert.match(
      done.stderr,
      /tickmint: cannot load TICKMINT_LIBRARY="\/nonexistent\/libtickmint.so.1": .*Set TICKMINT_LIBRARY to the path of a libtickmint.so.1 .*or unset it/,
    );
  });
  await t.test('without any library decode works and the error says what to do', async (t) => {
    const done = await load(false, null, false, false);
    if (done.code === 0) return t.skip('a libtickmint is installed on this machine');
    assert.equal(done.stdout, '1\n'); // decode needs no library
    assert.match(done.stderr, /tickmint: cannot load libtickmint.so.1 \(the package carries no copy for linux-[a-z0-9]+; the system's: /);
    assert.match(done.stderr, /set TICKMINT_LIBRARY to the path of libtickmint.so.1/);
    assert.match(done.stderr, /run 'sudo ldconfig'/);
  });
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
  ];
  for (const [args, error] of cases) {
    assert.throws(() => tickmint.decode(...args), error, String(args));
  }
});

// The table of ids that every decoder is tested against
// (tests/data/id_table.json, written by tests/make_id_table.c), each id given
// as a BigInt and as a decimal string.
const ID_TABLE_PATH = path.join(__dirname, '..', '..', '..', 'tests', 'data', 'id_table.json');
const ID_TABLE = JSON.parse(fs.readFileSync(ID_TABLE_PATH, 'utf8')).ids;
// The last millisecond that a Date can hold.
const LAST_DATE_MS = 8640000000000000n;

test('decode gives the fields of the id table', () => {
  assert.ok(ID_TABLE.length > 0);
  for (const row of ID_TABLE) {
    const layout = [row.workerid_bitlength, row.seq_bitlength];
    for (const id of [BigInt(row.id), row.id]) {
      const where = `${row.id} under ${layout.join('+')}`;
      if (BigInt(row.unix_ms) > LAST_DATE_MS) {
        assert.throws(() => tickmint.decode(id, ...layout), RangeError, where);
        continue;
      }
      const decoded = tickmint.decode(id, ...layout);
      assert.deepEqual(
        { ...decoded, time: decoded.time.getTime() },
        {
          tick: BigInt(row.tick),
          unixMs: BigInt(row.unix_ms),
          time: Number(row.unix_ms),
          workerId: row.worker_id,
          sequence: row.sequence,
          kind: row.kind,
        },
        where,
      );
      // Dates past 9999 print with six year digits, the table with the year's own.
      if (!row.time.startsWith('+')) assert.equal(decoded.time.toISOString(), row.time, where);
    }
  }
});

// The layouts that the binding accepts, out of every pair of uint8_t values,
// against those that the C header's tickmint_layout_is_valid() accepts,
// listed in the file named by TICKMINT_HEADER_LAYOUTS
// (bindings/tests/header_layouts.c). setOptions and decode share one check,
// tried here through decode, which calls no library.
test('the binding accepts exactly the header\'s layouts', { skip: !process.env.TICKMINT_HEADER_LAYOUTS }, () => {
  const lines = fs.readFileSync(process.env.TICKMINT_HEADER_LAYOUTS, 'utf8').trim().split('\n');
  assert.ok(lines.length > 0);
  const accepted = [];
  for (let w = 0; w < 256; w++) {
    for (let s = 0; s < 256; s++) {
      try {
        tickmint.decode(1n, w, s);
        accepted.push(`${w} ${s}`);
      } catch (error) {
        if (!(error instanceof RangeError)) throw error;
      }
    }
  }
  assert.deepEqual(accepted, lines);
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

// The build's lease_record_run (tests/lease_record_run.cc), which runs a
// program under a lease record of its own, as `tickmint lease` runs COMMAND.
const LEASE_RECORD_RUN = process.env.TICKMINT_LEASE_RECORD_RUN;
const noLeaseRecordRun = !LEASE_RECORD_RUN && 'TICKMINT_LEASE_RECORD_RUN is not set';
const LEASE_DEADLINE_LINE = "tickmint: Lease error: worker id 9 is held only until its lease's deadline, ";
const LEASE_WORKER_ID_LINE =
  'tickmint: Lease error: this process draws under the lease on worker id 9 (TICKMINT_LEASE_FD); ' +
  'SetWorkerId(8) would draw under a worker id that another process may hold.';
const LEASE_OPTIONS_LINE =
  'tickmint: Lease error: this process draws under the lease on worker id 9 with layout 6+6 ' +
  '(TICKMINT_LEASE_FD); SetOptions with layout 10+10 would draw as worker id 1 in it, which ' +
  'another process may hold.';

// The scenario in a process of its own under a lease on worker id 9: LEASE
// is WORKER_ID DEADLINE_MS for lease_record_run.
async function underLease(lease, name) {
  const args = [...lease, '--', process.execPath, RUNNER, name];
  const done = await new Promise((resolve) => {
    execFile(LEASE_RECORD_RUN, args, { timeout: 60000 }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr });
    });
  });
  assert.equal(done.code, 0, `scenario ${name} failed:\n${done.stderr}`);
  return { report: JSON.parse(done.stdout), lines: done.stderr.split('\n').filter((line) => line !== '') };
}

// Slip caught: a leased process that never calls setWorkerId drawing as
// worker 1 (the record not reaching the generator).
test('under a lease, ids carry the leased worker id without setWorkerId', { skip: noLeaseRecordRun }, async () => {
  const { report, lines } = await underLease(['9', '600000'], 'leasedDraw');
  assert.deepEqual(report.ids.map((id) => tickmint.decode(id).workerId), [9, 9, 9]);
  assert.deepEqual(lines, []);
});

// Slip caught: a lapsed lease that still lets ids out, or a failure that the
// package turns into anything but its usual TickmintError.
test('under a lapsed lease, nextId throws TickmintError', { skip: noLeaseRecordRun }, async () => {
  const { report, lines } = await underLease(['9', '-5'], 'lapsedLease');
  assert.deepEqual(report.nextId, {
    name: 'TickmintError',
    message: 'tickmint: NextId failed; the library wrote the reason to standard error',
  });
  assert.equal(lines.length, 1, lines.join('\n'));
  assert.ok(lines[0].startsWith(LEASE_DEADLINE_LINE), lines[0]);
});

// SetWorkerId and SetOptions return nothing in C, so the package cannot tell
// that the library refused them: the call returns, the library's line is on
// standard error, and the generator goes on as worker 9, unpoisoned. Slip
// caught: a refusal that moves the process off the leased id or leaves the
// generator unusable.
test('under a lease, the library refuses another worker id or layout', { skip: noLeaseRecordRun }, async () => {
  const { report, lines } = await underLease(['9', '600000'], 'refusedOffLease');
  assert.equal(report.setWorkerId, null);
  assert.equal(report.setOptions, null);
  const ids = [report.first, report.afterSetWorkerId, report.afterSetOptions].map(BigInt);
  assert.deepEqual(ids.map((id) => tickmint.decode(id).workerId), [9, 9, 9]);
  assert.ok(ids[0] < ids[1] && ids[1] < ids[2], ids.join(' '));
  assert.deepEqual(lines, [LEASE_WORKER_ID_LINE, LEASE_OPTIONS_LINE]);
});
