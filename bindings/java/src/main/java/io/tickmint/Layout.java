package io.tickmint;

/**
 * A bit layout of identifiers: {@code workerIdBitLength} bits of worker id above {@code
 * seqBitLength} bits of sequence, below the tick. Only layouts that the library accepts can be
 * made: a worker id length of at least 1, a sequence length of 3 to 21, and at most 22 bits in all.
 *
 * @param workerIdBitLength bits of worker id, 1 to 19
 * @param seqBitLength bits of sequence, 3 to 21
 */
public record Layout(int workerIdBitLength, int seqBitLength) {
  /** Worker id bits and sequence bits share this many bits below the tick. */
  public static final int BIT_BUDGET = 22;

  public static final int MIN_SEQ_BIT_LENGTH = 3;
  public static final int MAX_SEQ_BIT_LENGTH = 21;
  public static final int MAX_WORKER_ID_BIT_LENGTH = BIT_BUDGET - MIN_SEQ_BIT_LENGTH;

  /** The layout of the first use and of every {@link Tickmint#setWorkerId}: 6 and 6 bits. */
  public static final Layout DEFAULT =
      new Layout(Tickmint.DEFAULT_WORKER_ID_BIT_LENGTH, Tickmint.DEFAULT_SEQ_BIT_LENGTH);

  /**
   * @throws IllegalArgumentException for a layout that the library rejects
   */
  public Layout {
    checkRange("workerIdBitLength", workerIdBitLength, 1, MAX_WORKER_ID_BIT_LENGTH);
    checkRange("seqBitLength", seqBitLength, MIN_SEQ_BIT_LENGTH, MAX_SEQ_BIT_LENGTH);
    if (workerIdBitLength + seqBitLength > BIT_BUDGET) {
      throw new IllegalArgumentException(
          "workerIdBitLength + seqBitLength must be at most "
              + BIT_BUDGET
              + ", not "
              + workerIdBitLength
              + " + "
              + seqBitLength);
    }
  }

  /** The largest worker id that this layout holds. */
  public int maxWorkerId() {
    return (1 << workerIdBitLength) - 1;
  }

  /** Identifiers per tick (millisecond): the sequence values from the first ordinary one up. */
  public int idsPerTick() {
    return (1 << seqBitLength) - Tickmint.MIN_SEQ_NUMBER;
  }

  static void checkRange(String name, long value, long minimum, long maximum) {
    if (value < minimum || value > maximum) {
      throw new IllegalArgumentException(
          name + " must be " + minimum + " to " + maximum + ", not " + value);
    }
  }
}
