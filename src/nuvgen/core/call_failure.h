// The failure that ends one call into the library.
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

}  // namespace nuvgen
