package io.tickmint;

import java.time.Instant;

/**
 * Unique, time-ordered 64-bit identifiers from the tickmint library.
 *
 * <p>The library holds one generator per process. Its first use pauses 500 ms, and every
 * accepted {@link #setWorkerId} or {@link #setOptions} pauses 500 ms more. All methods are
 * thread-safe. The library is loaded at the first call that needs it (see {@link #nextId}); {@link
 * #decode} needs none.
 *
 * <p>A value that the library would refuse is refused here, before the call, with an {@link
 * IllegalArgumentException}: the library's own refusal would leave its generator unusable for the
 * rest of the process.
 */
public final class Tickmint {
  /** 2020-02-19 18:20:02 UTC in milliseconds since 1970-01-01 00:00:00 UTC: tick 0. */
  public static final long BASE_TIME_MS = 1582136402000L;

  /** {@link #BASE_TIME_MS} as an instant. */
  public static final Instant BASE_TIME = Instant.ofEpochMilli(BASE_TIME_MS);

  /** Bit lengths of the layout that the library starts with, and that setWorkerId sets. */
  public static final int DEFAULT_WORKER_ID_BIT_LENGTH = 6;

  public static final int DEFAULT_SEQ_BIT_LENGTH = 6;

  /** Every tick's first ordinary sequence value; 1 to 4 mark rollback identifiers. */
  public static final int MIN_SEQ_NUMBER = 5;

  private Tickmint() {}

  /**
   * Returns the next identifier, a positive {@code long}.
   *
   * <p>The process's first call creates the generator and pauses 500 ms. Calls that outrun the
   * layout's identifiers per millisecond (59 with the default layout) borrow up to 2000 ticks
   * ahead of the clock; a burst at full speed spends that within tens of milliseconds, and the
   * next call then waits about 2 s for the clock in a busy loop, holding the library's lock, so
   * that every caller waits.
   *
   * <p>The first call that needs the library loads it, from the first of: a copy that this
   * process has loaded already; the file named by the system property {@code
   * tickmint.library.path}; the copy inside the jar; the system's {@code libtickmint.so.1}.
   *
   * @throws TickmintException when no library can be loaded, or when the library fails (it has
   *     written the reason to standard error)
   */
  public static long nextId() {
    NativeLibrary.ensureLoaded();
    long id = NativeLibrary.nextId();
    if (id == 0) {
      throw new TickmintException(
          "tickmint: NextId failed; the library wrote the reason to standard error");
    }
    return id;
  }

  /**
   * Gives this process worker id {@code workerId} with the default layout; both bit lengths go
   * back to 6. Pauses 500 ms (1 s when this call creates the generator).
   *
   * @param workerId 0 to 63
   * @throws IllegalArgumentException when {@code workerId} is outside 0 to 63; the generator is
   *     then untouched
   * @throws TickmintException while the system clock reads earlier than the base time, or when no
   *     library can be loaded
   */
  public static void setWorkerId(int workerId) {
    Layout.checkRange("workerId", workerId, 0, Layout.DEFAULT.maxWorkerId());
    checkClock();
    NativeLibrary.ensureLoaded();
    NativeLibrary.setWorkerId(workerId);
  }

  /**
   * Switches to a layout of the given bit lengths, with worker id 1. Every process that uses such
   * a layout has worker id 1, so it is safe in one process only. Pauses 500 ms (1 s when this call
   * creates the generator).
   *
   * @throws IllegalArgumentException for a layout that the library rejects (see {@link Layout});
   *     the generator is then untouched
   * @throws TickmintException while the system clock reads earlier than the base time, or when no
   *     library can be loaded
   */
  public static void setOptions(int workerIdBitLength, int seqBitLength) {
    setOptions(new Layout(workerIdBitLength, seqBitLength));
  }

  /** {@link #setOptions(int, int)} with the bit lengths of {@code layout}. */
  public static void setOptions(Layout layout) {
    checkClock();
    NativeLibrary.ensureLoaded();
    NativeLibrary.setOptions(layout.workerIdBitLength(), layout.seqBitLength());
  }

  /** {@link #decode(long, Layout)} under the default layout. */
  public static DecodedId decode(long id) {
    return decode(id, Layout.DEFAULT);
  }

  /**
   * Splits an identifier issued under {@code layout} into its fields. Needs no library.
   *
   * @throws IllegalArgumentException for an identifier below 1, which the library never issues
   */
  public static DecodedId decode(long id, Layout layout) {
    Layout.checkRange("id", id, 1, Long.MAX_VALUE);
    int seqBits = layout.seqBitLength();
    long tick = id >>> (layout.workerIdBitLength() + seqBits);
    long unixMs = tick + BASE_TIME_MS;
    int sequence = (int) (id & ((1L << seqBits) - 1));
    int workerId = (int) ((id >>> seqBits) & layout.maxWorkerId());
    boolean rollback = sequence > 0 && sequence < MIN_SEQ_NUMBER;
    return new DecodedId(
        tick,
        unixMs,
        Instant.ofEpochMilli(unixMs),
        workerId,
        sequence,
        rollback ? DecodedId.Kind.ROLLBACK : DecodedId.Kind.ORDINARY);
  }

  // The library compares its base time with the clock at every reconfiguration, and a refusal
  // then is for good; the clock is read here the same way, as milliseconds of UTC.
  private static void checkClock() {
    long nowMs = System.currentTimeMillis();
    if (nowMs < BASE_TIME_MS) {
      throw new TickmintException(
          "tickmint: the system clock reads "
              + nowMs
              + " ms since 1970, before the base time "
              + BASE_TIME_MS
              + " (2020-02-19 18:20:02 UTC), which the library would refuse for good; set the"
              + " clock right first");
    }
  }
}
