package io.tickmint;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.LinkedHashMap;
import java.util.Map;

/**
 * One scenario per JVM against the real library: {@code java io.tickmint.Scenarios NAME ARGS}.
 * The generator is process-wide, so every scenario that depends on its state runs in a fresh
 * process. Each prints {@code key=value} lines for {@link GeneratorTest}; a scenario meant to fail
 * lets its exception end the process.
 */
public final class Scenarios {
  private Scenarios() {}

  public static void main(String[] args) throws Exception {
    Map<String, Object> report = new LinkedHashMap<>();
    switch (args[0]) {
      case "defaults" -> timedNextId(report, "first");
      case "reconfigure" -> {
        Tickmint.setWorkerId(42);
        timedNextId(report, "narrow");
        Tickmint.setOptions(10, 10);
        timedNextId(report, "wide");
      }
      case "rejectedWorkerId" -> {
        Tickmint.setWorkerId(64);
        Tickmint.nextId();
      }
      case "rejectedLayout" -> {
        Tickmint.setOptions(10, 13);
        Tickmint.nextId();
      }
      case "argumentCase" -> argumentCase(report, args[1], parseValues(args[2]));
      case "clockBehind" -> clockBehind(report, Path.of(args[1]));
      case "loaded" -> {
        if (args.length > 1) {
          System.load(args[1]); // another copy, loaded before the binding's first call
        }
        // Printed at once: decode needs no library, also when loading it fails below.
        System.out.println("worker=" + Tickmint.decode(883402553307205L).workerId());
        report.put("id", Tickmint.nextId());
        report.put("file", NativeLibrary.loadedFile());
      }
      // Under a lease (lease_record_run): ids without a call of setWorkerId.
      case "leasedDraw" -> {
        for (int i = 0; i < 3; i++) {
          report.put("id" + i, Tickmint.nextId());
        }
      }
      // Under a lease whose deadline has passed: what nextId throws.
      case "lapsedLease" -> report.put("nextId", failure(Tickmint::nextId));
      // Under a lease on worker id 9: asking for another worker id or layout, then drawing.
      case "refusedOffLease" -> {
        report.put("first", Tickmint.nextId());
        report.put("setWorkerId", failure(() -> Tickmint.setWorkerId(8)));
        report.put("afterSetWorkerId", Tickmint.nextId());
        report.put("setOptions", failure(() -> Tickmint.setOptions(10, 10)));
        report.put("afterSetOptions", Tickmint.nextId());
      }
      default -> throw new IllegalArgumentException("no scenario " + args[0]);
    }
    report.forEach((key, value) -> System.out.println(key + "=" + value));
  }

  /** What the call threw, as the caller meets it ("returned" when it did not throw). */
  private static String failure(Runnable call) {
    try {
      call.run();
      return "returned";
    } catch (RuntimeException error) {
      return error.getClass().getName() + ": " + error.getMessage();
    }
  }

  private static void timedNextId(Map<String, Object> report, String name) {
    report.put(name + ".utcBeforeMs", System.currentTimeMillis());
    long start = System.nanoTime();
    report.put(name + ".id", Tickmint.nextId());
    report.put(name + ".elapsedNs", System.nanoTime() - start);
    report.put(name + ".utcAfterMs", System.currentTimeMillis());
  }

  private static long[] parseValues(String commaSeparated) {
    String[] parts = commaSeparated.split(",");
    long[] values = new long[parts.length];
    for (int i = 0; i < parts.length; i++) {
      values[i] = Long.parseLong(parts[i].trim());
    }
    return values;
  }

  /**
   * One row of bindings/tests/argument_cases.json: what the binding made of it ("accepted", the
   * refusal's class and message, or "unrepresentable" for a value that a Java int cannot hold),
   * whether the generator still gives ids, and, when the binding did not pass the row on and the
   * C parameters hold it, what the library itself makes of it and how the binding reports the
   * unusable generator then.
   */
  private static void argumentCase(Map<String, Object> report, String call, long[] values) {
    boolean fitsInt = true;
    for (long value : values) {
      fitsInt &= value == (int) value;
    }
    String binding = "unrepresentable";
    if (fitsInt) {
      try {
        if (call.equals("setWorkerId")) {
          Tickmint.setWorkerId((int) values[0]);
        } else {
          Tickmint.setOptions((int) values[0], (int) values[1]);
        }
        binding = "accepted";
      } catch (IllegalArgumentException error) {
        binding = error.getClass().getSimpleName() + ": " + error.getMessage();
      }
    }
    report.put("binding", binding);
    report.put("utcMs", System.currentTimeMillis());
    try {
      report.put("nextId", Tickmint.nextId());
    } catch (TickmintException error) {
      report.put("nextId", "failed: " + error.getMessage());
      return;
    }
    boolean fitsC =
        call.equals("setWorkerId")
            ? values[0] >= 0 && values[0] <= 0xFFFFFFFFL
            : values[0] >= 0 && values[0] <= 0xFF && values[1] >= 0 && values[1] <= 0xFF;
    if (!binding.equals("accepted") && fitsC) {
      // The low bits of each value are what the C parameter receives.
      if (call.equals("setWorkerId")) {
        NativeLibrary.setWorkerId((int) values[0]);
      } else {
        NativeLibrary.setOptions((int) values[0], (int) values[1]);
      }
      boolean rejected = NativeLibrary.nextId() == 0;
      report.put("library", rejected ? "rejected" : "accepted");
      if (rejected) {
        try {
          report.put("afterLibrary", Tickmint.nextId());
        } catch (TickmintException error) {
          report.put("afterLibrary", "TickmintException: " + error.getMessage());
        }
      }
    }
  }

  /**
   * Under libfaketime, whose offset is read from CLOCK at every clock read: the binding refuses
   * to reconfigure while the clock reads before the base time, and the generator goes on once it
   * is right; the library given the same call is unusable afterwards.
   */
  private static void clockBehind(Map<String, Object> report, Path clock) throws IOException {
    report.put("first", Tickmint.nextId());
    Files.writeString(clock, "-250000000"); // about 7.9 years back, before 2020-02-19
    try {
      Tickmint.setWorkerId(5);
      report.put("binding", "accepted");
    } catch (TickmintException error) {
      report.put("binding", "TickmintException: " + error.getMessage());
    }
    Files.writeString(clock, "+0");
    report.put("afterBinding", Tickmint.nextId());
    Files.writeString(clock, "-250000000");
    NativeLibrary.setWorkerId(5);
    Files.writeString(clock, "+0");
    report.put("afterLibrary", NativeLibrary.nextId());
  }
}
