'use strict';
// Unique, time-ordered 64-bit identifiers from libtickmint, through koffi.
//
// The library is loaded when this module is first required: from the path
// in TICKMINT_LIBRARY when it is set, otherwise as libtickmint.so.1 from the
// dynamic loader's paths (LD_LIBRARY_PATH, then the system's). Identifiers
// are BigInt values: a Number loses the low bits of every identifier above
// 2^53.

const koffi = require('koffi');

const BASE_TIME_MS = 1582136402000n;
const DEFAULT_WORKERID_BITLENGTH = 6;
const DEFAULT_SEQ_BITLENGTH = 6;
// Every tick starts at this sequence value; 1 to 4 mark rollback ids.
const FIRST_ORDINARY_SEQUENCE = 5;
const UINT8_MAX = 0xff;
const UINT32_MAX = 0xffffffff;
const INT64_MAX = (1n << 63n) - 1n;
const DATE_MAX_MS = 8640000000000000n;
const DEFAULT_LIBRARY = 'libtickmint.so.1';

class TickmintError extends Error {
  constructor(message) {
    super(message);
    this.name = 'TickmintError';
  }
}

function loadLibrary() {
  const path = process.env.TICKMINT_LIBRARY || DEFAULT_LIBRARY;
  let library;
  try {
    library = koffi.load(path);
  } catch (error) {
    throw new Error(
      `tickmint: cannot load ${JSON.stringify(path)}: set TICKMINT_LIBRARY to the path of ` +
        `libtickmint.so, or put its directory on LD_LIBRARY_PATH so that ${DEFAULT_LIBRARY} ` +
        `is found (${error.message})`,
      { cause: error },
    );
  }
  return {
    SetOptions: library.func('void SetOptions(uint32_t reserved, uint8_t w, uint8_t s)'),
    SetWorkerId: library.func('void SetWorkerId(uint32_t worker_id)'),
    NextId: library.func('int64_t NextId(void)'),
  };
}

const library = loadLibrary();

// koffi converts any Number or BigInt to the C type without a word, wrapping
// what does not fit (262 as uint8_t is 6), so every argument is checked here.
function checkedInteger(name, value, max) {
  if (typeof value === 'bigint') {
    if (value < 0n || value > BigInt(max)) {
      throw new RangeError(`${name} must be 0 to ${max}, not ${value}`);
    }
    return Number(value);
  }
  if (typeof value !== 'number') {
    throw new TypeError(`${name} must be a number or a bigint, not ${typeof value}`);
  }
  if (!Number.isInteger(value)) {
    throw new RangeError(`${name} must be an integer, not ${value}`);
  }
  if (!Number.isSafeInteger(value)) {
    throw new RangeError(`${name} is above 2^53 and may have lost precision: ${value}`);
  }
  if (value < 0 || value > max) {
    throw new RangeError(`${name} must be 0 to ${max}, not ${value}`);
  }
  return value;
}

/**
 * Returns the next identifier as a BigInt. The process's first call pauses
 * 500 ms; throws TickmintError when the library failed (it wrote the reason
 * to standard error).
 */
function nextId() {
  const id = library.NextId();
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

/** Worker id 0..63 with the default layout; pauses 500 ms (1 s if first). */
function setWorkerId(workerId) {
  library.SetWorkerId(checkedInteger('workerId', workerId, UINT32_MAX));
}

/** Another layout, worker id 1; pauses 500 ms (1 s if first). */
function setOptions(workerIdBitLength, seqBitLength) {
  const workerBits = checkedInteger('workerIdBitLength', workerIdBitLength, UINT8_MAX);
  const seqBits = checkedInteger('seqBitLength', seqBitLength, UINT8_MAX);
  library.SetOptions(0, workerBits, seqBits);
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
  const workerBits = checkedInteger('workerIdBitLength', workerIdBitLength, UINT8_MAX);
  const seqBits = checkedInteger('seqBitLength', seqBitLength, UINT8_MAX);
  if (workerBits < 1 || seqBits < 3 || seqBits > 21 || workerBits + seqBits > 22) {
    throw new RangeError(
      `no such layout: ${workerBits}+${seqBits} (worker id bits at least 1, ` +
        'sequence bits 3 to 21, 22 bits in all at most)',
    );
  }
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
