package io.tickmint.bench;

import io.tickmint.Layout;
import io.tickmint.Tickmint;
import java.util.Arrays;

/**
 * The cost of one id through the binding, Tickmint.nextId() in a Java loop, beside NextId in a C
 * loop, in one JVM, rounds taking turns: java io.tickmint.bench.NextIdBenchmark C_LOOP_LIBRARY
 * [ROUNDS [IDS_PER_ROUND]].
 *
 * <p>The layout is 1 bit of worker id and 21 of sequence, 2097147 ids per millisecond, so that no
 * loop ever uses up a tick and waits for the clock: what is measured is the call.
 */
public final class NextIdBenchmark {
  private static final Layout WIDE = new Layout(1, 21);

  private NextIdBenchmark() {}

  public static void main(String[] args) {
    System.load(args[0]);
    int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 11;
    int perRound = args.length > 2 ? Integer.parseInt(args[2]) : 2_000_000;
    Tickmint.setOptions(WIDE);
    long[] sink = new long[1];
    long mix = 0;
    // Warm-up: the JIT compiles the Java loop, and both loops touch their code.
    for (int i = 0; i < 5; i++) {
      mix ^= javaLoop(perRound);
      cLoop(perRound, sink);
    }
    double[] java = new double[rounds];
    double[] c = new double[rounds];
    for (int round = 0; round < rounds; round++) {
      long start = System.nanoTime();
      mix ^= javaLoop(perRound);
      java[round] = (double) (System.nanoTime() - start) / perRound;
      c[round] = (double) cLoop(perRound, sink) / perRound;
      mix ^= sink[0];
    }
    double javaMedian = median(java);
    double cMedian = median(c);
    System.out.printf(
        "layout %d+%d (%d ids per ms), %d rounds of %d ids each, medians per id:%n",
        WIDE.workerIdBitLength(), WIDE.seqBitLength(), WIDE.idsPerTick(), rounds, perRound);
    System.out.printf("  C NextId():            %6.1f ns%n", cMedian);
    System.out.printf(
        "  Java Tickmint.nextId(): %6.1f ns (%.2f x C, %+.1f ns)%n",
        javaMedian, javaMedian / cMedian, javaMedian - cMedian);
    System.out.println("  (ids' XOR " + Long.toHexString(mix) + ")");
  }

  private static long javaLoop(int count) {
    long mix = 0;
    for (int i = 0; i < count; i++) {
      mix ^= Tickmint.nextId();
    }
    return mix;
  }

  private static long cLoop(int count, long[] sink) {
    long elapsed = CLoop.draw(count, sink);
    if (elapsed < 0) {
      throw new IllegalStateException("the C loop found no libtickmint.so.1 in the process");
    }
    return elapsed;
  }

  private static double median(double[] values) {
    double[] sorted = values.clone();
    Arrays.sort(sorted);
    return sorted[sorted.length / 2];
  }
}
