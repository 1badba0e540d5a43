// The lock that guards the library's process-wide instance and its creation.
//
// Both locks are statics of the library: they must be constant-initialised
// (no constructor runs before a first call from another static's
// initialiser) and are never destroyed (threads may still call while the
// process exits). Each platform's choice is made here and nowhere else.
//
// Every choice offers lock() and unlock() (usable with std::lock_guard) and
// is non-recursive. release_in_forked_child(lock) is what the child of fork()
// calls, in place of unlock(), for a lock that its one thread held across
// fork().
#pragma once

#if defined(__linux__)

#include "nuvgen/gen/park_lock.h"

namespace nuvgen {

// Many threads calling NextId at once: spins briefly, then parks on a futex,
// and wakes at most one sleeper per unlock.
using InstanceLock = ParkLock;

inline void release_in_forked_child(InstanceLock& lock) noexcept { lock.release_in_forked_child(); }

}  // namespace nuvgen

#elif defined(_WIN32)

#include "nuvgen/gen/srw_lock.h"

namespace nuvgen {

// std::mutex of MinGW's threads is not constant-initialised.
using InstanceLock = SrwLock;

// Windows has no fork(); this keeps the one interface.
inline void release_in_forked_child(InstanceLock& lock) noexcept { lock.unlock(); }

}  // namespace nuvgen

#else

#include <mutex>

namespace nuvgen {

// The platform's own mutex.
using InstanceLock = std::mutex;

inline void release_in_forked_child(InstanceLock& lock) noexcept { lock.unlock(); }

}  // namespace nuvgen

#endif
