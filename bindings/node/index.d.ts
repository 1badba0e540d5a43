/** Milliseconds since the Unix epoch at tick 0: 2020-02-19 18:20:02 UTC. */
export const BASE_TIME_MS: bigint;
export const DEFAULT_WORKERID_BITLENGTH: number;
export const DEFAULT_SEQ_BITLENGTH: number;

/** A call that the library could not complete; it wrote why to standard error. */
export class TickmintError extends Error {}

/** The next identifier. The process's first call pauses 500 ms. */
export function nextId(): bigint;
/** nextId() as a decimal string, for JSON. */
export function nextIdString(): string;
/** Worker id 0..63 with the default 6 + 6 layout. Pauses 500 ms (1 s when first). */
export function setWorkerId(workerId: number | bigint): void;
/** Another layout, with worker id 1. Pauses 500 ms (1 s when first). */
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
