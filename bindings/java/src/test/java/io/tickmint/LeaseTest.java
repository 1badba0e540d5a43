package io.tickmint;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.Test;

/**
 * A JVM that {@code tickmint lease} started: the library reads the lease record that
 * TICKMINT_LEASE_FD names, and the binding needs nothing. Each scenario runs under the build's
 * lease_record_run (tests/lease_record_run.cc), named by TICKMINT_LEASE_RECORD_RUN, which hands
 * the JVM a record of its own on worker id 9.
 */
class LeaseTest {
  private static final String RUNNER = System.getenv("TICKMINT_LEASE_RECORD_RUN");
  private static final String DEADLINE_LINE =
      "tickmint: Lease error: worker id 9 is held only until its lease's deadline, ";
  private static final String WORKER_ID_LINE =
      "tickmint: Lease error: this process draws under the lease on worker id 9"
          + " (TICKMINT_LEASE_FD); SetWorkerId(8) would draw under a worker id that another process"
          + " may hold.";
  private static final String OPTIONS_LINE =
      "tickmint: Lease error: this process draws under the lease on worker id 9 with layout 6+6"
          + " (TICKMINT_LEASE_FD); SetOptions with layout 10+10 would draw as worker id 1 in it,"
          + " which another process may hold.";

  private static final CompletableFuture<Support.Run> LEASED_DRAW = underLease("600000", "leasedDraw");
  private static final CompletableFuture<Support.Run> LAPSED_LEASE = underLease("-5", "lapsedLease");
  private static final CompletableFuture<Support.Run> REFUSED_OFF_LEASE =
      underLease("600000", "refusedOffLease");

  /** The scenario under a lease on worker id 9 whose deadline lies DEADLINE_MS from now. */
  private static CompletableFuture<Support.Run> underLease(String deadlineMs, String name) {
    if (RUNNER == null) {
      return CompletableFuture.completedFuture(null);
    }
    return Support.scenario(
        List.of(RUNNER, "9", deadlineMs, "--"),
        List.of(),
        Map.of(),
        System.getProperty("java.class.path"),
        name);
  }

  private static Support.Run succeeded(CompletableFuture<Support.Run> scenario) {
    Assumptions.assumeTrue(RUNNER != null, "TICKMINT_LEASE_RECORD_RUN is not set");
    Support.Run run = scenario.join();
    assertEquals(0, run.code(), run.stderr());
    return run;
  }

  private static List<String> lines(Support.Run run) {
    return run.stderr().lines().toList();
  }

  private static int workerId(Support.Run run, String key) {
    return Tickmint.decode(run.number(key)).workerId();
  }

  // Slip caught: a leased process that never calls setWorkerId drawing as worker 1 (the record
  // not reaching the generator).
  @Test
  void underALeaseIdsCarryTheLeasedWorkerIdWithoutSetWorkerId() {
    Support.Run run = succeeded(LEASED_DRAW);
    for (String key : List.of("id0", "id1", "id2")) {
      assertEquals(9, workerId(run, key), key);
    }
    assertEquals(List.of(), lines(run));
  }

  // Slip caught: a lapsed lease that still lets ids out, or a failure that the binding turns into
  // anything but its usual TickmintException.
  @Test
  void underALapsedLeaseNextIdThrowsTickmintException() {
    Support.Run run = succeeded(LAPSED_LEASE);
    assertEquals(
        "io.tickmint.TickmintException: tickmint: NextId failed; the library wrote the reason to"
            + " standard error",
        run.report().get("nextId"));
    List<String> lines = lines(run);
    assertEquals(1, lines.size(), run.stderr());
    assertTrue(lines.get(0).startsWith(DEADLINE_LINE), run.stderr());
  }

  // SetWorkerId and SetOptions return nothing in C, so the binding cannot tell that the library
  // refused them: the call returns, the library's line is on standard error, and the generator
  // goes on as worker 9, unpoisoned. Slip caught: a refusal that moves the process off the leased
  // id or leaves the generator unusable.
  @Test
  void underALeaseTheLibraryRefusesAnotherWorkerIdOrLayout() {
    Support.Run run = succeeded(REFUSED_OFF_LEASE);
    assertEquals("returned", run.report().get("setWorkerId"));
    assertEquals("returned", run.report().get("setOptions"));
    List<String> keys = List.of("first", "afterSetWorkerId", "afterSetOptions");
    for (String key : keys) {
      assertEquals(9, workerId(run, key), key);
    }
    assertTrue(run.number("first") < run.number("afterSetWorkerId"));
    assertTrue(run.number("afterSetWorkerId") < run.number("afterSetOptions"));
    assertEquals(List.of(WORKER_ID_LINE, OPTIONS_LINE), lines(run));
  }
}
