// The failures that end one call into the library.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace nuvgen {

// Raised where the library meets a failure that must stop the current call:
// a rejected record, an unreadable clock, an unusable generator. It ends that
// call only: the C boundary turns it into a report on standard error and the
// host process goes on.
//
// It keeps its own message rather than deriving from std::runtime_error,
// whose constructors from C++11's std::string came with GCC 5
// (GLIBCXX_3.4.21): the library then asks the C++ runtime for nothing newer
// than GCC 4.8 gave, and loads on older systems (TICKMINT_PORTABLE).
class CallFailure : public std::exception {
 public:
  explicit CallFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A failure raised before the worker changed anything, for a reason that
// can pass (a clock beyond what the layout can hold): the generator stays
// usable, and a later call succeeds once the reason is gone.
class PassingFailure : public CallFailure {
 public:
  using CallFailure::CallFailure;
};

}  // namespace nuvgen
