'use strict';
// Unique, time-ordered 64-bit identifiers from libtickmint, through koffi.
//
// The library is loaded at the first call that needs it, not at require,
// so that decode() works without one. Where it comes from, in this order:
//
// 1. a copy that this process has loaded already (found by its soname,
//    without loading anything): a second copy would be a second generator
//    with its own state, and the two would issue the same identifiers;
// 2. the file named by the environment variable TICKMINT_LIBRARY, when set:
//    the user's explicit choice;
// 3. the copy that this package carries for the platform it runs on,
//    native/linux-x64/libtickmint.so.1 and the like;
// 4. the system's, as the dynamic loader finds libtickmint.so.1
//    (LD_LIBRARY_PATH, then the loader's cache that ldconfig writes).
//
// Identifiers are BigInt values: a Number loses the low bits of every
// identifier above 2^53.

const fs = require('node:fs');
const path = require('node:path');
const koffi = require('koffi');

const BASE_TIME_MS = 1582136402000n;
const DEFAULT_WORKERID_BITLENGTH = 6;
const DEFAULT_SEQ_BITLENGTH = 6;
// Every tick starts at this sequence value; 1 to 4 mark rollback ids.
const FIRST_ORDINARY_SEQUENCE = 5;
// Worker id bits and sequence bits share this many bits below the tick; the
// largest sequence value must reach the first ordinary one, 5.
const BIT_BUDGET = 22;
const MIN_SEQ_BITLENGTH = 3;
const MAX_SEQ_BITLENGTH = 21;
const MAX_WORKERID_BITLENGTH = BIT_BUDGET - MIN_SEQ_BITLENGTH;
const MAX_WORKER_ID = 2 ** DEFAULT_WORKERID_BITLENGTH - 1;
const INT64_MAX = (1n << 63n) - 1n;
const DATE_MAX_MS = 8640000000000000n;
const SONAME = 'libtickmint.so.1';
// dlopen() flags, the same on every Linux architecture of glibc.
const RTLD_NOW = 2;
const RTLD_NOLOAD = 4;

class TickmintError extends Error {
  constructor(message) {
    super(message);
    this.name = 'TickmintError';
  }
}

// Whether a library of this soname is in the process already, asked of the
// C library's dlopen() with RTLD_NOLOAD, which loads nothing.
function alreadyLoaded() {
  for (const name of ['libc.so.6', 'libdl.so.2']) {
    let dlopen;
    try {
      dlopen = koffi.load(name).func('void *dlopen(const char *file, int flags)');
    } catch {
      continue; // before glibc 2.34 dlopen() is in libdl
    }
    return dlopen(SONAME, RTLD_NOW | RTLD_NOLOAD) !== null;
  }
  return false;
}

const PLATFORM = `${process.platform}-${process.arch}`;

function bundledCopy() {
  const file = path.join(__dirname, 'native', PLATFORM, SONAME);
  return fs.existsSync(file) ? file : null;
}

function open() {
  if (alreadyLoaded()) return koffi.load(SONAME); // by soname: the copy that is there
  const explicit = process.env.TICKMINT_LIBRARY;
  if (explicit) {
    try {
      return koffi.load(explicit);
    } catch (error) {
      throw new TickmintError(
        `tickmint: cannot load TICKMINT_LIBRARY=${JSON.stringify(explicit)}: ${error.message}. ` +
          'Set TICKMINT_LIBRARY to the path of a libtickmint.so.1 built for this machine, ' +
          "or unset it to use the package's own copy or the system's",
      );
    }
  }
  const failures = [];
  const bundled = bundledCopy();
  if (bundled) {
    try {
      return koffi.load(bundled);
    } catch (error) {
      failures.push(`the package's copy for ${PLATFORM}: ${error.message}`);
    }
  } else {
    failures.push(`the package carries no copy for ${PLATFORM}`);
  }
  try {
    return koffi.load(SONAME);
  } catch (error) {
    failures.push(`the system's: ${error.message}`);
  }
  throw new TickmintError(
    `tickmint: cannot load ${SONAME} (${failures.join('; ')}). Install a tickmint package ` +
      `that carries the library for ${PLATFORM}; or set ` +
      'TICKMINT_LIBRARY to the path of libtickmint.so.1; or, after installing the library under ' +
      "/usr/local, run 'sudo ldconfig' so that the loader finds it",
  );
}

let library = null;
function loaded() {
  if (library === null) {
    const handle = open();
    library = {
      SetOptions: handle.func('void SetOptions(uint32_t reserved, uint8_t w, uint8_t s)'),
      SetWorkerId: handle.func('void SetWorkerId(uint32_t worker_id)'),
      NextId: handle.func('int64_t NextId(void)'),
    };
  }
  return library;
}

// koffi converts any Number or BigInt to the C type without a word, wrapping
// what does not fit (262 as uint8_t is 6), so every argument is checked here.
function checkedInteger(name, value, min, max) {
  if (typeof value === 'bigint') {
    if (value < BigInt(min) || value > BigInt(max)) {
      throw new RangeError(`${name} must be ${min} to ${max}, not ${value}`);
    }
    return Number(value);
  }
  if (typeof value !== 'number') {
    throw new TypeError(`${name} must be a number or a bigint, not ${value === null ? 'null' : typeof value}`);
  }
  if (!Number.isInteger(value)) {
    throw new RangeError(`${name} must be an integer, not ${value}`);
  }
  if (value < min || value > max) {
    throw new RangeError(`${name} must be ${min} to ${max}, not ${value}`);
  }
  return value;
}

function checkedLayout(workerIdBitLength, seqBitLength) {
  const workerBits = checkedInteger('workerIdBitLength', workerIdBitLength, 1, MAX_WORKERID_BITLENGTH);
  const seqBits = checkedInteger('seqBitLength', seqBitLength, MIN_SEQ_BITLENGTH, MAX_SEQ_BITLENGTH);
  if (workerBits + seqBits > BIT_BUDGET) {
    throw new RangeError(
      `workerIdBitLength + seqBitLength must be at most ${BIT_BUDGET}, not ${workerBits} + ${seqBits}`,
    );
  }
  return [workerBits, seqBits];
}

// The library compares its base time with the clock at every
// reconfiguration, and a refusal then is for good.
function checkClock() {
  const now = Date.now();
  if (BigInt(now) < BASE_TIME_MS) {
    throw new TickmintError(
      `tickmint: the system clock reads ${now} ms since 1970, before the base time ${BASE_TIME_MS} ` +
        '(2020-02-19 18:20:02 UTC), which the library would refuse for good; set the clock right first',
    );
  }
}

/**
 * Returns the next identifier as a BigInt. The process's first call loads
 * the library and pauses 500 ms; throws TickmintError when no library can be
 * loaded or the library failed (it wrote the reason to standard error).
 */
function nextId() {
  const id = loaded().NextId();
  // koffi gives a Number while the value fits one exactly, else a BigInt.
  const exact = BigInt(id);
  if (exact === 0n) {
    throw new TickmintError('tickmint: NextId failed; the library wrote the reason to standard error');
  }
  return exact;
}

/** nextId() as a decimal string, the form to put into JSON. */
function nextIdString() {
  return nextId().toString();
}

/**
 * Worker id 0..63 with the default layout; pauses 500 ms (1 s if first).
 * A value the library would refuse (which would leave its generator
 * unusable for good) throws first, and the generator is untouched.
 */
function setWorkerId(workerId) {
  const checked = checkedInteger('workerId', workerId, 0, MAX_WORKER_ID);
  checkClock();
  loaded().SetWorkerId(checked);
}

/** Another layout, worker id 1; pauses 500 ms (1 s if first). Checked as setWorkerId. */
function setOptions(workerIdBitLength, seqBitLength) {
  const [workerBits, seqBits] = checkedLayout(workerIdBitLength, seqBitLength);
  checkClock();
  loaded().SetOptions(0, workerBits, seqBits);
}

function parseId(id) {
  let value;
  if (typeof id === 'bigint') {
    value = id;
  } else if (typeof id === 'string' && /^[0-9]+$/.test(id)) {
    value = BigInt(id);
  } else if (typeof id === 'string') {
    throw new TypeError(`id must be decimal digits, not ${JSON.stringify(id)}`);
  } else {
    throw new TypeError(`id must be a bigint or a decimal string, not ${typeof id}`);
  }
  if (value < 1n || value > INT64_MAX) {
    throw new RangeError(`id must be 1 to 2^63-1, not ${value}`);
  }
  return value;
}

/**
 * Splits an id (a BigInt or a decimal string) issued under the given layout
 * into { tick, unixMs, time, workerId, sequence, kind }.
 */
function decode(id, workerIdBitLength = DEFAULT_WORKERID_BITLENGTH, seqBitLength = DEFAULT_SEQ_BITLENGTH) {
  const value = parseId(id);
  const [workerBits, seqBits] = checkedLayout(workerIdBitLength, seqBitLength);
  const tick = value >> BigInt(workerBits + seqBits);
  const unixMs = tick + BASE_TIME_MS;
  if (unixMs > DATE_MAX_MS) {
    throw new RangeError(`id ${value} lies beyond what a Date holds under the layout ${workerBits}+${seqBits}`);
  }
  const sequence = Number(value & ((1n << BigInt(seqBits)) - 1n));
  return {
    tick,
    unixMs,
    time: new Date(Number(unixMs)),
    workerId: Number((value >> BigInt(seqBits)) & ((1n << BigInt(workerBits)) - 1n)),
    sequence,
    kind: sequence > 0 && sequence < FIRST_ORDINARY_SEQUENCE ? 'rollback' : 'ordinary',
  };
}

module.exports = {
  BASE_TIME_MS,
  DEFAULT_WORKERID_BITLENGTH,
  DEFAULT_SEQ_BITLENGTH,
  TickmintError,
  nextId,
  nextIdString,
  setWorkerId,
  setOptions,
  decode,
};
