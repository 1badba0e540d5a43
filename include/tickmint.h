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
 * of its own.
 *
 * Failure: a failed call writes one line to standard error, "tickmint: "
 * followed by the reason, completes nothing and returns; it never throws,
 * aborts or ends the process. A call that fails after the generator was
 * created (a rejected layout, a system clock before 1970) leaves the generator
 * unusable: every later call of any function fails too, and NextId returns 0.
 * A failure while the generator is being created (the system clock reads
 * earlier than 2020-02-19 18:20:02 UTC: "BaseTime error.") creates nothing,
 * and the next call tries again.
 */
#ifndef TICKMINT_H_
#define TICKMINT_H_

#include <stdint.h>

#define TICKMINT_VERSION_MAJOR 1
#define TICKMINT_VERSION_MINOR 0
#define TICKMINT_VERSION_PATCH 0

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
 * identifier issued.
 *
 * Pauses the calling thread for 500 ms after an accepted layout (another
 * 500 ms when the call creates the generator). A rejected layout takes no
 * pause, reports the broken rule, for example
 * "tickmint: SeqBitLength error. (range:[2, 21])", and leaves the generator
 * unusable.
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
 * generator unusable.
 */
TICKMINT_API void SetWorkerId(uint32_t worker_id) TICKMINT_NOEXCEPT;

/*
 * Returns the next identifier. Identifiers grow with time. While the system
 * clock reads behind the last identifier's tick (it was set back), the
 * generator issues rollback identifiers on the ticks below instead, marked by
 * sequence values 1 to 4, which ordinary identifiers never carry, until the
 * clock has caught up.
 *
 * Does not pause once the generator exists, except when calls come faster
 * than the layout's sequence values per millisecond for 2000 ms in a row: it
 * then waits for the clock. Returns 0, which is never an identifier, after
 * reporting a failure on standard error.
 */
TICKMINT_API int64_t NextId(void) TICKMINT_NOEXCEPT;

#if defined(__cplusplus)
}
#endif

#endif /* TICKMINT_H_ */
