'use strict';
// One scenario per process against the real library: node run.js NAME.
// The generator is process-wide, so every scenario that depends on its state
// runs in a fresh process. Each prints one JSON object (ids as decimal
// strings) for test/tickmint.test.js; a scenario meant to fail lets its
// exception end the process.

const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const tickmint = require('..');

function timedNextId() {
  const utcBeforeMs = Date.now();
  const start = process.hrtime.bigint();
  const id = tickmint.nextId();
  const elapsedNs = process.hrtime.bigint() - start;
  return { id: id.toString(), type: typeof id, elapsedNs: elapsedNs.toString(), utcBeforeMs, utcAfterMs: Date.now() };
}

// Calls the binding must refuse before they reach the library.
const BAD_CALLS = [
  ['setWorkerId', ['7'], 'TypeError'],
  ['setWorkerId', [7.5], 'RangeError'],
  ['setWorkerId', [-1], 'RangeError'],
  ['setWorkerId', [2 ** 32 + 3], 'RangeError'],
  ['setWorkerId', [2 ** 53 + 2], 'RangeError'],
  ['setWorkerId', [2n ** 32n], 'RangeError'],
  ['setOptions', [6, 262], 'RangeError'],
  ['setOptions', [6, null], 'TypeError'],
  ['setOptions', [NaN, 6], 'RangeError'],
  ['setWorkerId', [64], 'RangeError'],
  ['setOptions', [10, 13], 'RangeError'],
];

// The widest value each C parameter holds: uint32_t worker id, uint8_t bit
// lengths. A value beyond it cannot be handed to the library unchanged.
const C_MAXIMA = { setWorkerId: [0xffffffff], setOptions: [0xff, 0xff] };

// The copy of the library that the binding loaded (by its soname, which
// finds the copy in the process), called directly.
function rawLibrary() {
  const handle = require('koffi').load('libtickmint.so.1');
  return {
    SetOptions: handle.func('void SetOptions(uint32_t reserved, uint8_t w, uint8_t s)'),
    SetWorkerId: handle.func('void SetWorkerId(uint32_t worker_id)'),
    NextId: handle.func('int64_t NextId(void)'),
  };
}

// Gives the library itself the arguments: 'rejected' when its generator is
// unusable afterwards, else 'accepted'.
function libraryVerdict(call, args) {
  const library = rawLibrary();
  if (call === 'setWorkerId') library.SetWorkerId(...args);
  else library.SetOptions(0, ...args);
  return BigInt(library.NextId()) === 0n ? 'rejected' : 'accepted';
}

function attempt(call, args) {
  try {
    tickmint[call](...args);
    return { refused: null };
  } catch (error) {
    if (!(error instanceof RangeError || error instanceof TypeError)) throw error;
    return { refused: error.constructor.name, message: error.message };
  }
}

// One row of bindings/tests/argument_cases.json, given as BigInts and as
// Numbers: what the binding made of each, whether the generator still gives
// ids, and, when the binding refused the row, what the library makes of it.
function argumentCase(call, args) {
  const asBigInt = attempt(call, args.map(BigInt));
  const asNumber = attempt(call, args);
  const report = { asBigInt, asNumber, utcMs: Date.now() };
  try {
    report.nextId = tickmint.nextIdString();
  } catch (error) {
    report.nextId = null;
    report.error = error.message;
  }
  if (asNumber.refused && args.every((value, i) => value >= 0 && value <= C_MAXIMA[call][i])) {
    report.library = libraryVerdict(call, args);
  }
  return report;
}

// What the call threw, as the caller meets it; null when it returned.
function failure(call) {
  try {
    call();
    return null;
  } catch (error) {
    return { name: error.name, message: error.message };
  }
}

// Every worker waits at this gate until all have loaded the binding, so their
// draws overlap instead of following one another.
function passGate(gate, count) {
  Atomics.add(gate, 0, 1);
  Atomics.notify(gate, 0);
  for (let seen = Atomics.load(gate, 0); seen < count; seen = Atomics.load(gate, 0)) {
    Atomics.wait(gate, 0, seen, 100);
  }
}

function drawInWorkers(count, perWorker) {
  const gate = new Int32Array(new SharedArrayBuffer(4));
  const workers = [];
  for (let index = 0; index < count; index++) {
    workers.push(
      new Promise((resolve, reject) => {
        const worker = new Worker(__filename, { workerData: { perWorker, gate, count } });
        worker.once('message', resolve);
        worker.once('error', reject);
      }),
    );
  }
  return Promise.all(workers);
}

const scenarios = {
  defaults: () => timedNextId(),
  reconfigure: () => {
    tickmint.setWorkerId(42);
    const narrow = timedNextId();
    tickmint.setOptions(10, 10);
    return { narrow, wide: timedNextId(), wideString: tickmint.nextIdString() };
  },
  rejectedLayout: () => {
    tickmint.setOptions(10, 13);
    tickmint.nextId();
  },
  // With the clock moved by libfaketime ($FAKETIME_TIMESTAMP_FILE): the
  // binding refuses to reconfigure while the clock reads before the base
  // time, and the generator goes on once it is right; the library given the
  // same call is unusable afterwards.
  clockBehind: () => {
    const setClock = (offset) => require('node:fs').writeFileSync(process.env.FAKETIME_TIMESTAMP_FILE, offset);
    const report = { first: tickmint.nextIdString() };
    setClock('-250000000'); // about 7.9 years back, before 2020-02-19
    try {
      tickmint.setWorkerId(5);
      report.binding = 'accepted';
    } catch (error) {
      report.binding = `${error.name}: ${error.message}`;
    }
    setClock('+0');
    report.afterBinding = tickmint.nextIdString();
    setClock('-250000000');
    rawLibrary().SetWorkerId(5);
    setClock('+0');
    report.afterLibrary = String(rawLibrary().NextId());
    return report;
  },
  argumentCase: () => argumentCase(process.argv[3], JSON.parse(process.argv[4])),
  rejectedWorkerId: () => {
    tickmint.setWorkerId(64);
    tickmint.nextId();
  },
  refusedArguments: () => {
    tickmint.setWorkerId(7);
    const outcomes = BAD_CALLS.map(([name, args]) => {
      try {
        tickmint[name](...args);
        return 'accepted';
      } catch (error) {
        return error.constructor.name;
      }
    });
    return { outcomes, id: tickmint.nextIdString() };
  },
  // Under a lease (lease_record_run): ids without a call of setWorkerId.
  leasedDraw: () => ({ ids: [0, 1, 2].map(() => tickmint.nextIdString()) }),
  // Under a lease whose deadline has passed: what nextId throws.
  lapsedLease: () => ({ nextId: failure(() => tickmint.nextId()) }),
  // Under a lease on worker id 9: asking for another worker id or layout,
  // then drawing.
  refusedOffLease: () => {
    const report = { first: tickmint.nextIdString() };
    report.setWorkerId = failure(() => tickmint.setWorkerId(8));
    report.afterSetWorkerId = tickmint.nextIdString();
    report.setOptions = failure(() => tickmint.setOptions(10, 10));
    report.afterSetOptions = tickmint.nextIdString();
    return report;
  },
  // The main thread creates the generator first, so the workers start
  // together instead of queueing behind the creation pause.
  workers: async () => {
    tickmint.nextId();
    return { workers: await drawInWorkers(4, 5000) };
  },
};

async function main() {
  const result = await scenarios[process.argv[2]]();
  process.stdout.write(JSON.stringify(result) + '\n');
}

if (!isMainThread) {
  passGate(workerData.gate, workerData.count);
  const ids = [];
  for (let i = 0; i < workerData.perWorker; i++) ids.push(tickmint.nextIdString());
  parentPort.postMessage(ids);
} else if (require.main === module) {
  main();
}

module.exports = { BAD_CALLS };
