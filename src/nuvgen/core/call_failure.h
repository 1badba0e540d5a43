// The failures that end one call into the library.
#pragma once

#include <stdexcept>

namespace nuvgen {

// Raised where the library meets a failure that must stop the current call:
// a rejected record, an unreadable clock, an unusable generator. It ends that
// call only: the C boundary turns it into a report on standard error and the
// host process goes on.
class CallFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure raised before the worker changed anything, for a reason that
// can pass (a clock beyond what the layout can hold): the generator stays
// usable, and a later call succeeds once the reason is gone.
class PassingFailure : public CallFailure {
 public:
  using CallFailure::CallFailure;
};

}  // namespace nuvgen
