// The lease record: what `tickmint lease` tells the generators of the
// processes it runs about the worker id they draw under.
//
// The wrapper writes the record at the start of a memory file (memfd) of one
// page, maps it writable, and then seals the file against growing, shrinking
// and every later write (F_SEAL_FUTURE_WRITE): from then on only the
// wrapper's own mapping can change it, and no process that inherits the
// descriptor can, whatever it does with it (write(), a writable mapping,
// reopening /proc/self/fd/N). The descriptor is inherited by COMMAND and
// named in its environment (kLeaseFdVariable). A generator created in such a
// process maps the record read-only and checks it before every id goes out.
//
// The wrapper moves the deadline forward at every renewal, and sets it to 0
// once the lease has ended (fenced or released), after writing why into
// `state`. A wrapper that dies leaves the record as it was: its last
// deadline still stops every generator that reads it.
#pragma once

#include <atomic>
#include <cstdint>

namespace nuvgen {

// The environment variable that names the record's descriptor, in decimal.
inline constexpr const char* kLeaseFdVariable = "TICKMINT_LEASE_FD";

// The first bytes of every record, and the version of its layout.
inline constexpr char kLeaseRecordMagic[8] = {'t', 'i', 'c', 'k', 'l', 'e', 'a', 's'};
inline constexpr std::uint32_t kLeaseRecordVersion = 1;

// Why a record's deadline was set to 0.
enum class LeaseState : std::uint32_t { held = 0, fenced = 1, released = 2 };

struct LeaseRecord {
  char magic[8];
  std::uint32_t version;
  // The worker id the lease holds, and the bit layout it holds it in.
  std::uint32_t worker_id;
  std::uint8_t workerid_bitlength;
  std::uint8_t seq_bitlength;
  std::uint8_t unused[6];
  // Milliseconds of CLOCK_BOOTTIME (which counts through a suspend and which
  // nobody can set) at and past which no id may go out; 0 once the lease
  // has ended. Written by the wrapper alone, read by any number of
  // processes: each access is one lock-free atomic operation.
  std::atomic<std::int64_t> deadline_ms;
  std::atomic<std::uint32_t> state;
};

static_assert(std::atomic<std::int64_t>::is_always_lock_free,
              "the record is shared between processes, which needs lock-free atomics");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "the record is shared between processes, which needs lock-free atomics");

// The size of the memory file that holds a record.
inline constexpr std::uint32_t kLeaseRecordFileSize = 4096;
static_assert(sizeof(LeaseRecord) <= kLeaseRecordFileSize);

}  // namespace nuvgen
