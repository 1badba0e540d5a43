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
];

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
