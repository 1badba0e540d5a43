package io.tickmint.bench;

/** NextId in a C loop (c_loop.c), beside the binding in the same JVM. */
final class CLoop {
  private CLoop() {}

  /** Nanoseconds that {@code count} calls took; {@code sink[0]} gets the ids' XOR. */
  static native long draw(int count, long[] sink);
}
