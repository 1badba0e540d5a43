// The lock that guards the library's process-wide instance and its creation.
//
// Both locks are statics of the library: they must be constant-initialised
// (no constructor runs before a first call from another static's
// initialiser) and are never destroyed (threads may still call while the
// process exits). Each platform's choice is made here and nowhere else.
#pragma once

#if defined(_WIN32)

#include "nuvgen/gen/srw_lock.h"

namespace nuvgen {
// std::mutex of MinGW's threads is not constant-initialised.
using InstanceLock = SrwLock;
}  // namespace nuvgen

#else

#include <mutex>

namespace nuvgen {

// Non-recursive; lock() and unlock(), usable with std::lock_guard.
using InstanceLock = std::mutex;

}  // namespace nuvgen

#endif
