/** Milliseconds since the Unix epoch at tick 0: 2020-02-19 18:20:02 UTC. */
export const BASE_TIME_MS: bigint;
export const DEFAULT_WORKERID_BITLENGTH: number;
export const DEFAULT_SEQ_BITLENGTH: number;

/**
 * A call that the library could not complete (it wrote why to standard
 * error), or may not make: no library to load, a forked state, a clock
 * before the base time.
 */
export class TickmintError extends Error {}

/** The next identifier. The process's first call loads the library and pauses 500 ms. */
export function nextId(): bigint;
/** nextId() as a decimal string, for JSON. */
export function nextIdString(): string;
/**
 * Worker id 0..63 with the default 6 + 6 layout. Pauses 500 ms (1 s when
 * first). Throws RangeError outside 0..63, TypeError for a value that is not
 * a number or bigint, before the library is called.
 */
export function setWorkerId(workerId: number | bigint): void;
/**
 * Another layout, with worker id 1: workerIdBitLength 1..19, seqBitLength
 * 3..21, 22 bits in all at most. Pauses 500 ms (1 s when first). Throws
 * RangeError or TypeError as setWorkerId does.
 */
export function setOptions(workerIdBitLength: number | bigint, seqBitLength: number | bigint): void;

export interface DecodedId {
  /** Milliseconds since BASE_TIME_MS. */
  tick: bigint;
  /** Milliseconds since 1970-01-01 00:00:00 UTC. */
  unixMs: bigint;
  time: Date;
  workerId: number;
  sequence: number;
  /** "rollback" for ids issued while the clock was set back (sequence 1 to 4). */
  kind: 'ordinary' | 'rollback';
}

/** Splits an id (a BigInt or a decimal string) issued under the given layout. */
export function decode(
  id: bigint | string,
  workerIdBitLength?: number | bigint,
  seqBitLength?: number | bigint,
): DecodedId;
