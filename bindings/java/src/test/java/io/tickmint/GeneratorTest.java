package io.tickmint;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.google.gson.JsonArray;
import com.google.gson.JsonElement;
import com.google.gson.JsonObject;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.stream.LongStream;
import java.util.stream.Stream;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestFactory;

/** The binding against the real library: each scenario in a JVM of its own, started at once. */
class GeneratorTest {
  private static final long TWO_TO_53 = 1L << 53;
  private static final CompletableFuture<Support.Run> DEFAULTS = Support.scenario("defaults");
  private static final CompletableFuture<Support.Run> RECONFIGURE = Support.scenario("reconfigure");
  private static final CompletableFuture<Support.Run> REJECTED_WORKER_ID =
      Support.scenario("rejectedWorkerId");
  private static final CompletableFuture<Support.Run> REJECTED_LAYOUT =
      Support.scenario("rejectedLayout");

  private static Support.Run succeeded(CompletableFuture<Support.Run> scenario) {
    Support.Run run = scenario.join();
    assertEquals(0, run.code(), run.stderr());
    return run;
  }

  private static long low(long id, int bits) {
    return id & ((1L << bits) - 1);
  }

  @Test
  void theFirstIdHasWorker1Sequence5AndTheUtcTick() {
    Support.Run run = succeeded(DEFAULTS);
    long id = run.number("first.id");
    assertEquals((1 << 6) | 5, low(id, 12));
    long tick = id >> 12;
    assertTrue(tick >= run.number("first.utcBeforeMs") - Tickmint.BASE_TIME_MS);
    assertTrue(tick <= run.number("first.utcAfterMs") - Tickmint.BASE_TIME_MS);
    assertTrue(run.number("first.elapsedNs") >= 500_000_000L); // creating the generator pauses
  }

  @Test
  void reconfiguredIdsCarryTheNewWorkerIdAndAnExactWideLayout() {
    Support.Run run = succeeded(RECONFIGURE);
    assertEquals((42 << 6) | 5, low(run.number("narrow.id"), 12));
    // setOptions puts the worker id back to 1; 10 + 10 bits lift the id past 2^53.
    long wide = run.number("wide.id");
    assertTrue(wide > TWO_TO_53);
    assertEquals((1 << 10) | 5, low(wide, 20));
    DecodedId fields = Tickmint.decode(wide, new Layout(10, 10));
    assertTrue(fields.unixMs() >= run.number("narrow.utcBeforeMs"));
    assertTrue(fields.unixMs() <= run.number("wide.utcAfterMs"));
  }

  @Test
  void aValueTheLibraryRefusesThrowsBeforeTheCall() {
    Map<CompletableFuture<Support.Run>, String> cases =
        Map.of(
            REJECTED_WORKER_ID,
            "java.lang.IllegalArgumentException: workerId must be 0 to 63, not 64",
            REJECTED_LAYOUT,
            "java.lang.IllegalArgumentException: workerIdBitLength + seqBitLength must be at most"
                + " 22, not 10 + 13");
    cases.forEach(
        (scenario, message) -> {
          Support.Run run = scenario.join();
          assertNotEquals(0, run.code());
          assertFalse(run.stderr().contains("tickmint: "), run.stderr()); // the library was silent
          assertTrue(run.stderr().contains(message), run.stderr());
        });
  }

  /**
   * Every row of bindings/tests/argument_cases.json, each in a JVM of its own: the binding
   * refuses exactly what the library refuses, and passes everything else on unchanged.
   */
  @TestFactory
  Stream<DynamicTest> theBindingRefusesExactlyWhatTheLibraryRefuses() {
    JsonObject cases = Support.table("bindings/tests/argument_cases.json").getAsJsonObject();
    List<DynamicTest> tests = new ArrayList<>();
    String[][] calls = {{"set_worker_id", "setWorkerId"}, {"set_options", "setOptions"}};
    for (String[] call : calls) {
      for (JsonElement row : cases.getAsJsonArray(call[0])) {
        long[] values = values(row.getAsJsonArray());
        String joined =
            String.join(",", LongStream.of(values).mapToObj(Long::toString).toList());
        CompletableFuture<Support.Run> run = Support.scenario("argumentCase", call[1], joined);
        String name = call[1] + "(" + joined + ")";
        tests.add(
            DynamicTest.dynamicTest(name, () -> checkArgumentCase(call[1], values, run.join())));
      }
    }
    return tests.stream();
  }

  private static long[] values(JsonArray row) {
    long[] values = new long[row.size()];
    for (int i = 0; i < values.length; i++) {
      values[i] = row.get(i).getAsLong();
    }
    return values;
  }

  private static void checkArgumentCase(String call, long[] values, Support.Run run) {
    assertEquals(0, run.code(), run.stderr());
    String binding = run.report().get("binding");
    String nextId = run.report().get("nextId");
    assertFalse(nextId.startsWith("failed"), "the binding let it through: " + nextId);
    if (binding.equals("accepted")) {
      // The values reached the library as given: the next id has this worker id, and its tick
      // is now under this layout.
      boolean options = call.equals("setOptions");
      Layout layout = options ? new Layout((int) values[0], (int) values[1]) : Layout.DEFAULT;
      DecodedId fields = Tickmint.decode(Long.parseLong(nextId), layout);
      assertEquals(options ? 1 : values[0], fields.workerId());
      assertTrue(Math.abs(fields.unixMs() - run.number("utcMs")) < 60_000, fields.toString());
      assertFalse(run.report().containsKey("library"));
      return;
    }
    assertTrue(
        binding.equals("unrepresentable")
            || binding.matches(
                "IllegalArgumentException: (workerId|workerIdBitLength|seqBitLength)\\b.*"
                    + " must be .*"),
        binding);
    String library = run.report().getOrDefault("library", "rejected");
    assertEquals("rejected", library, "the library accepts it");
    if (run.report().containsKey("library")) {
      // The library said why on standard error, and the binding throws its own exception.
      assertTrue(run.stderr().lines().anyMatch(l -> l.startsWith("tickmint: ")), run.stderr());
      assertEquals(
          "TickmintException: tickmint: NextId failed; the library wrote the reason to standard"
              + " error",
          run.report().get("afterLibrary"));
    }
  }

  private static final Path FAKETIME =
      Path.of("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1");

  @Test
  void aClockBeforeTheBaseTimeIsRefusedAndLeavesTheGeneratorUsable() throws IOException {
    Assumptions.assumeTrue(Files.exists(FAKETIME), "no libfaketime at " + FAKETIME);
    Path clock = Files.createTempFile("tickmint-clock-", ".offset");
    try {
      Files.writeString(clock, "+0");
      Map<String, String> environment =
          Map.of(
              "LD_PRELOAD", FAKETIME.toString(),
              "FAKETIME_TIMESTAMP_FILE", clock.toString(),
              "FAKETIME_NO_CACHE", "1",
              "FAKETIME_DONT_FAKE_MONOTONIC", "1");
      Support.Run run =
          succeeded(
              Support.scenario(
                  List.of(),
                  environment,
                  System.getProperty("java.class.path"),
                  "clockBehind",
                  clock.toString()));
      assertTrue(
          run.report()
              .get("binding")
              .matches(
                  "TickmintException: tickmint: the system clock reads [0-9]+ ms since 1970, before"
                      + " the base time .*"),
          run.report().get("binding"));
      assertTrue(run.number("afterBinding") > run.number("first"));
      assertEquals(0, run.number("afterLibrary")); // the library itself refuses for good
    } finally {
      Files.deleteIfExists(clock);
    }
  }

  /** Many threads draw distinct ids, each thread's in increasing order. */
  @Test
  void threadsDrawDistinctIncreasingIds() throws Exception {
    int threads = 8;
    int perThread = 5000; // 40000 ids: some 680 ticks, within what the library may borrow
    Tickmint.nextId(); // creates the generator first, so the threads start together
    CyclicBarrier start = new CyclicBarrier(threads);
    ExecutorService pool = Executors.newFixedThreadPool(threads);
    List<Future<long[]>> draws = new ArrayList<>();
    for (int t = 0; t < threads; t++) {
      draws.add(
          pool.submit(
              () -> {
                long[] ids = new long[perThread];
                start.await();
                for (int i = 0; i < perThread; i++) {
                  ids[i] = Tickmint.nextId();
                }
                return ids;
              }));
    }
    Set<Long> all = new HashSet<>();
    for (Future<long[]> draw : draws) {
      long[] ids = draw.get();
      for (int i = 0; i < ids.length; i++) {
        assertTrue(all.add(ids[i]), "drawn twice: " + ids[i]);
        if (i > 0) {
          assertTrue(ids[i] > ids[i - 1], ids[i - 1] + " then " + ids[i]);
        }
      }
    }
    pool.shutdown();
    assertEquals(threads * perThread, all.size());
  }
}
