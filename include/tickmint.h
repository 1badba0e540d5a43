/*
 * tickmint: unique, time-ordered 64-bit identifiers, with no coordination
 * between processes.
 *
 * Every identifier packs, from the top, a millisecond tick counted on the UTC
 * clock from 2020-02-19 18:20:02 UTC, a worker id and a sequence value within
 * the tick. Processes that share a bit layout but use different worker ids
 * never issue the same identifier.
 *
 * The library holds one generator per process. The first call of any of the
 * functions below creates it with the default layout: worker id 1, 6 bits of
 * worker id and 6 bits of sequence; each new tick starts at sequence value 5.
 * Creating it pauses the calling thread for 500 ms, and callers that arrive
 * meanwhile wait for it and share it.
 *
 * All three functions are thread-safe: any thread may call any of them at any
 * time. One lock serialises them, so a call that arrives during a
 * reconfiguration (and its pause) waits until it is over.
 *
 * fork(): a fork waits for a call under way in another thread, and the
 * child's calls work. The child continues the parent's generator as it
 * stands, worker id and last tick included, so parent and child issue the
 * same identifiers unless the child first calls SetWorkerId with a worker id
 * of its own. The fork waits out whatever that call waits for: a 500 ms
 * pause, the wait of a spent borrowing budget (about 2 s, see NextId) or of
 * spent rollback identifiers; and it queues with the threads that wait for
 * the lock, each of which may meet such a wait in turn. With the default
 * layout a thread that draws at full speed spends nearly all its time in the
 * 2 s wait, and so a fork waits about as long, or longer when several fork at
 * once (docs/performance.md gives the times measured). A fork() from a
 * signal handler that interrupted a call on the same thread deadlocks, as a
 * call from such a handler does: the fork waits for the lock that the
 * interrupted call holds.
 *
 * Cancellation: no function is a cancellation point. A thread cancelled
 * during a call (in a pause, waiting for the lock) finishes the call, and the
 * cancel acts at its next cancellation point after it. A thread with
 * asynchronous cancellation enabled must not call the library.
 *
 * Failure: a failed call writes one line to standard error, "tickmint: "
 * followed by the reason, completes nothing and returns; it never throws,
 * aborts or ends the process. A call that fails after the generator was
 * created (a rejected layout, a system clock before 1970) leaves the generator
 * unusable: every later call of any function fails too, and NextId returns 0.
 * A failure while the generator is being created (the system clock reads
 * earlier than 2020-02-19 18:20:02 UTC: "BaseTime error.") creates nothing,
 * and the next call tries again. The worker id or layout of such a failed
 * SetWorkerId or SetOptions is lost: a later NextId creates the generator
 * with the first-use layout and issues identifiers as worker 1. Neither
 * function returns a result, so a service must treat their report as fatal,
 * or call them again until they succeed, before drawing identifiers;
 * tickmint_id_worker_id() of the first identifier shows whether the worker
 * id took effect.
 *
 * Once the generator exists, a SetWorkerId or SetOptions made while the
 * system clock reads before 2020-02-19 18:20:02 UTC fails with "BaseTime
 * error." and leaves the generator unusable for the rest of the process, as
 * every failed reconfiguration does. A host whose clock may be wrong at
 * start (no battery-backed clock, time not yet synchronised) should check
 * the clock before it reconfigures: wait until the system time is past the
 * base time, then call SetWorkerId or SetOptions.
 *
 * Two failures of NextId leave the generator usable: a system clock past the
 * last tick of the layout (see NextId) and ids drawn ahead of the clock up to
 * that last tick. The call returns 0 and later calls go on once the clock
 * reads within range again.
 *
 * Under a lease: a process that `tickmint lease` started finds the
 * descriptor of its lease record in the environment variable
 * TICKMINT_LEASE_FD. The first call then creates the generator with the
 * lease's worker id and layout, so the process needs no SetWorkerId. A value
 * that names no sealed lease record fails every call with "tickmint: Lease
 * error: TICKMINT_LEASE_FD=VALUE names no lease record: " and the reason,
 * and creates nothing. Nothing moves the generator off the lease:
 * SetWorkerId with another worker id, and SetOptions (unless the lease is on
 * worker id 1 in that very layout), fail with a "tickmint: Lease error: "
 * report, change nothing and leave the generator usable; SetWorkerId with
 * the leased worker id changes nothing and takes no pause of its own. From
 * the lease's deadline on (in milliseconds of CLOCK_BOOTTIME, moved on by
 * each renewal) NextId fails and returns 0, and the generator stays usable:
 * ids go on once a renewal has moved the deadline on. Once the lease has
 * ended (fenced or released), every NextId fails for good. The record stays
 * mapped for the life of the process, so a child made by fork() draws under
 * the same lease and worker id and cannot move off them.
 *
 * The second half of this header decodes identifiers (their tick, time,
 * worker id and sequence value) without calling the library.
 *
 * The header compiles as C99 and later and as C++11 and later.
 */
#ifndef TICKMINT_H_
#define TICKMINT_H_

#include <stdint.h>

/* The library's version; the build fails when these differ from it. */
#define TICKMINT_VERSION_MAJOR 1
#define TICKMINT_VERSION_MINOR 0
#define TICKMINT_VERSION_PATCH 0
/* One number that grows with every version: 10000 * major + 100 * minor + patch. */
#define TICKMINT_VERSION \
  (TICKMINT_VERSION_MAJOR * 10000 + TICKMINT_VERSION_MINOR * 100 + TICKMINT_VERSION_PATCH)

#if defined(_WIN32)
#if defined(TICKMINT_BUILDING)
#define TICKMINT_API __declspec(dllexport)
#else
#define TICKMINT_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define TICKMINT_API __attribute__((visibility("default")))
#else
#define TICKMINT_API
#endif

#if defined(__cplusplus)
#define TICKMINT_NOEXCEPT noexcept
extern "C" {
#else
#define TICKMINT_NOEXCEPT
#endif

/*
 * Reconfigures the generator with a new bit layout: `workerid_bitlength` bits
 * of worker id and `seq_bitlength` bits of sequence, worker id 1.
 *
 * `reserved` is never read; the worker id becomes 1 whatever it holds (use
 * SetWorkerId for another one, which in turn puts both bit lengths back to 6).
 * A layout is accepted when workerid_bitlength is at least 1, the two add up
 * to 22 or less and seq_bitlength is 3 to 21. Ticks go on from the last
 * identifier issued. A new layout never issues an identifier value that an
 * earlier one issued in this process: rollback identifiers go on below the
 * ticks that earlier layouts used, and where their values leave no room a
 * call may jump ahead of the clock or wait for it. The values kept are
 * exactly those that earlier layouts issued, however many changes a process
 * makes. With a smaller sum of the bit lengths, identifiers are smaller than
 * the ones issued before.
 *
 * Pauses the calling thread for 500 ms after an accepted layout (another
 * 500 ms when the call creates the generator). A rejected layout takes no
 * pause, reports the broken rule, for example
 * "tickmint: SeqBitLength error. (range:[2, 21])", and leaves the generator
 * unusable. A call that fails while creating the generator (a clock before
 * the base time) sets nothing; once the generator exists, a clock before the
 * base time fails the call and leaves the generator unusable: see Failure
 * above.
 *
 * Under a lease (see above) the call is refused, unless the lease is on
 * worker id 1 in that very layout (the call then changes nothing), with
 * "tickmint: Lease error: this process draws under the lease on worker id 9
 * with layout 6+6 (TICKMINT_LEASE_FD); SetOptions with layout 10+10 would
 * draw as worker id 1 in it, which another process may hold." (for a lease
 * on worker id 9 and SetOptions(0, 10, 10)); the generator goes on as it
 * was.
 */
TICKMINT_API void SetOptions(uint32_t reserved, uint8_t workerid_bitlength,
                             uint8_t seq_bitlength) TICKMINT_NOEXCEPT;

/*
 * Reconfigures the generator with worker id `worker_id` and the default
 * layout (6 bits of worker id, 6 of sequence), so `worker_id` must be 0 to 63.
 * Ticks go on from the last identifier issued.
 *
 * Pauses the calling thread for 500 ms after an accepted worker id (another
 * 500 ms when the call creates the generator). A worker id out of range takes
 * no pause, reports "tickmint: WorkerId error. (range:[0, 63 ]" and leaves the
 * generator unusable. A call that fails while creating the generator (a
 * clock before the base time, "tickmint: BaseTime error.") sets nothing, and
 * a later NextId issues identifiers as worker 1; once the generator exists,
 * a clock before the base time fails the call and leaves the generator
 * unusable: see Failure above.
 *
 * Under a lease (see above) another worker id is refused with "tickmint:
 * Lease error: this process draws under the lease on worker id 9
 * (TICKMINT_LEASE_FD); SetWorkerId(8) would draw under a worker id that
 * another process may hold." (for a lease on worker id 9 and
 * SetWorkerId(8)); the generator goes on as it was.
 */
TICKMINT_API void SetWorkerId(uint32_t worker_id) TICKMINT_NOEXCEPT;

/*
 * Returns the next identifier. Identifiers grow with time. While the system
 * clock reads behind the last identifier's tick (it was set back), the
 * generator issues rollback identifiers on the ticks below instead, marked by
 * sequence values 1 to 4, which ordinary identifiers never carry, until the
 * clock has caught up. There are four of them per tick from the base time up
 * to the last tick, and each is issued once: should a clock far behind use
 * them all up, the next call waits, reading the clock in a busy loop with the
 * lock held, until the clock is back at the last tick. After a clock that ran
 * a year ahead is set right, in 2026, that is some 10^12 identifiers (16
 * hours at 17 million a second), then a wait for the rest of the year.
 *
 * A tick holds 2^seq_bitlength - 5 identifiers (59 with the default
 * layout). Calls that come faster borrow the following ticks, up to 2000
 * ticks ahead of the clock; a burst at full speed spends that budget within
 * tens of milliseconds, and the next call then waits, reading the clock in a
 * busy loop with the lock held, until the clock has passed the last borrowed
 * tick: about 2 s in which every caller waits and one core spins. Otherwise a
 * call does not pause once the generator exists.
 *
 * An identifier is always positive: its tick fits the bits below the sign.
 * The last tick that fits lies 2^(63 - W - S) - 1 ms after the base time,
 * for W + S = workerid_bitlength + seq_bitlength:
 *
 *   W+S  last tick (UTC)              W+S  last tick (UTC)
 *   22   2089-10-26T10:07:37.551Z     12   73376-10-30T14:34:47.247Z
 *   21   2159-07-04T01:55:13.103Z     11   144733-07-12T10:49:32.495Z
 *   20   2298-11-15T09:30:24.207Z     10   287446-12-02T03:19:02.991Z
 *   19   2577-08-11T00:40:46.415Z      9   572873-09-12T12:18:03.983Z
 *   18   3135-02-01T07:01:30.831Z      8   1143727-04-07T06:16:05.967Z
 *   17   4250-01-12T19:42:59.663Z      7   2285434-05-23T18:12:09.935Z
 *   16   6479-12-05T21:05:57.327Z      6   4568848-08-23T18:04:17.871Z
 *   15   10939-09-21T23:51:52.655Z     5   9135677-02-25T17:48:33.743Z
 *   14   19859-04-24T05:23:43.311Z     4   18269334-03-05T17:17:05.487Z
 *   13   37698-06-25T16:27:24.623Z
 *
 * While the system clock reads past the last tick, or when ids drawn ahead
 * of the clock have used every tick up to it, NextId fails with a report
 * that names the clock's reading and the last tick, for example
 * "tickmint: Clock error: no id fits the bit layout: the clock reads
 * 3781159657552 ms since 1970-01-01 00:00:00 UTC, and the layout's last tick
 * is at 3781159657551.", and returns 0. The generator stays usable: once
 * the clock reads within range again, ids go on.
 *
 * Under a lease (see above), from the lease's deadline on NextId fails with
 * "tickmint: Lease error: worker id 9 is held only until its lease's
 * deadline, D ms of CLOCK_BOOTTIME, which now reads N: no id until tickmint
 * lease renews it." and returns 0, and once the lease has ended with
 * "tickmint: Lease error: the lease on worker id 9 has ended (fenced): no id
 * is issued under it." ("released" for a lease given back). The deadline is
 * checked once the identifier is made, so an identifier refused then is
 * skipped, never issued.
 *
 * Returns 0, which is never an identifier, after reporting a failure on
 * standard error.
 */
TICKMINT_API int64_t NextId(void) TICKMINT_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Decoding identifiers.
 *
 * Everything below is computed here from its arguments: nothing calls into
 * the library or is exported by it. Pass an identifier with the layout it was
 * issued under (the bit lengths given to SetOptions; 6 and 6 for the first-use
 * layout and after SetWorkerId). An identifier holds, from the top:
 *
 *   tick      << (workerid_bitlength + seq_bitlength)
 *   worker id << seq_bitlength
 *   sequence value
 *
 * The tick counts milliseconds on the UTC clock since TICKMINT_BASE_TIME_MS.
 * For arguments that no accepted layout or issued identifier has, the
 * results are meaningless but defined.
 */

/* 2020-02-19 18:20:02 UTC in milliseconds since 1970-01-01 00:00:00 UTC. */
#define TICKMINT_BASE_TIME_MS INT64_C(1582136402000)
/* The layout of the first use and of every SetWorkerId. */
#define TICKMINT_DEFAULT_WORKERID_BITLENGTH 6
#define TICKMINT_DEFAULT_SEQ_BITLENGTH 6
/* Every tick's first ordinary sequence value; 1 to 4 mark rollback ids. */
#define TICKMINT_MIN_SEQ_NUMBER 5

/* Whether SetOptions accepts the layout: 1 or 0. */
static inline int tickmint_layout_is_valid(uint8_t workerid_bitlength,
                                           uint8_t seq_bitlength) TICKMINT_NOEXCEPT {
  return workerid_bitlength >= 1 && seq_bitlength >= 3 && seq_bitlength <= 21 &&
         workerid_bitlength + seq_bitlength <= 22;
}

/* `count` bits of `id` from bit `low` up; 0 where they lie above bit 63. */
static inline uint64_t tickmint_id_bits_(int64_t id, unsigned low,
                                         unsigned count) TICKMINT_NOEXCEPT {
  const uint64_t above = low < 64 ? (uint64_t)id >> low : 0;
  return count < 64 ? above & ((UINT64_C(1) << count) - 1) : above;
}

/* The identifier's tick: milliseconds since TICKMINT_BASE_TIME_MS. */
static inline int64_t tickmint_id_tick(int64_t id, uint8_t workerid_bitlength,
                                       uint8_t seq_bitlength) TICKMINT_NOEXCEPT {
  return (int64_t)tickmint_id_bits_(id, (unsigned)workerid_bitlength + seq_bitlength, 64);
}

/* The tick as UTC time: milliseconds since 1970-01-01 00:00:00 UTC. */
static inline int64_t tickmint_id_unix_ms(int64_t id, uint8_t workerid_bitlength,
                                          uint8_t seq_bitlength) TICKMINT_NOEXCEPT {
  return (int64_t)((uint64_t)tickmint_id_tick(id, workerid_bitlength, seq_bitlength) +
                   (uint64_t)TICKMINT_BASE_TIME_MS);
}

/* The worker id of the process that issued the identifier. */
static inline uint32_t tickmint_id_worker_id(int64_t id, uint8_t workerid_bitlength,
                                             uint8_t seq_bitlength) TICKMINT_NOEXCEPT {
  return (uint32_t)tickmint_id_bits_(id, seq_bitlength,
                                     workerid_bitlength < 32 ? workerid_bitlength : 32);
}

/* The sequence value within the tick. */
static inline uint32_t tickmint_id_sequence(int64_t id, uint8_t workerid_bitlength,
                                            uint8_t seq_bitlength) TICKMINT_NOEXCEPT {
  (void)workerid_bitlength;
  return (uint32_t)tickmint_id_bits_(id, 0, seq_bitlength < 32 ? seq_bitlength : 32);
}

/*
 * 1 for a rollback identifier (sequence value 1 to 4, issued while the clock
 * read behind the last tick), 0 for an ordinary one.
 */
static inline int tickmint_id_is_rollback(int64_t id, uint8_t workerid_bitlength,
                                          uint8_t seq_bitlength) TICKMINT_NOEXCEPT {
  const uint32_t sequence = tickmint_id_sequence(id, workerid_bitlength, seq_bitlength);
  return sequence >= 1 && sequence < TICKMINT_MIN_SEQ_NUMBER;
}

#if defined(__cplusplus)
}
#endif

#endif /* TICKMINT_H_ */
