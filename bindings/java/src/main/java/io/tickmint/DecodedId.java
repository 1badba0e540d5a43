package io.tickmint;

import java.time.Instant;

/**
 * The fields of one identifier, as {@link Tickmint#decode} splits it.
 *
 * @param tick milliseconds since {@link Tickmint#BASE_TIME}
 * @param unixMs milliseconds since 1970-01-01 00:00:00 UTC
 * @param time {@code unixMs} as an instant, exact to the millisecond
 * @param workerId the worker id of the process that issued it
 * @param sequence the sequence value within the tick
 * @param kind {@link Kind#ROLLBACK} for an identifier issued while the clock was set back
 */
public record DecodedId(
    long tick, long unixMs, Instant time, int workerId, int sequence, Kind kind) {
  /** Whether an identifier was issued as usual or while the clock read behind its last tick. */
  public enum Kind {
    ORDINARY,
    /** Sequence values 1 to 4, which ordinary identifiers never carry. */
    ROLLBACK
  }

  public boolean isRollback() {
    return kind == Kind.ROLLBACK;
  }
}
