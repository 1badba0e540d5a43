'use strict';
// What one call of nextId() costs, beside NextId called in a loop in C, in
// one process, taking turns:
//
//   node cost_per_call.js HELPER [ROUNDS [CALLS]]
//
// HELPER is bindings/tests/cost_per_call.c built as a shared library against
// the libtickmint that the package loads (bindings/node/bench.sh does both).
// Uses a wide layout (1 bit of worker id, 21 of sequence: 2097147 ids per
// millisecond), so that the ids per tick do not bound the rate. Prints the
// median nanoseconds per call of each over ROUNDS rounds (default 15) of
// CALLS calls (default 2000000).
const koffi = require('koffi');
const tickmint = require('..');

function perCallNs(calls) {
  const { nextId } = tickmint;
  let last = 0n;
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) {
    last = nextId();
  }
  const elapsed = process.hrtime.bigint() - start;
  if (last <= 0n) throw new Error(`the last id drawn was ${last}`);
  return Number(elapsed) / calls;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

const [helperPath, roundsArg, callsArg] = process.argv.slice(2);
const rounds = roundsArg ? Number(roundsArg) : 15;
const calls = callsArg ? Number(callsArg) : 2000000;
tickmint.setOptions(1, 21);
tickmint.nextId();
// Loaded after the package's copy, so that it binds to that copy.
const cLoop = koffi.load(helperPath).func('double tickmint_c_ns_per_call(uint32_t calls)');
const inC = [];
const binding = [];
for (let round = 0; round < rounds; round++) {
  inC.push(cLoop(calls));
  binding.push(perCallNs(calls));
}
const base = median(inC);
const value = median(binding);
console.log(`layout 1+21, ${rounds} rounds of ${calls} calls, median ns per call:`);
console.log(`  NextId() in a C loop      ${base.toFixed(1)}`);
console.log(`  tickmint.nextId()         ${value.toFixed(1)}  (${(value / base).toFixed(2)}x)`);
