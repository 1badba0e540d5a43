// The exit statuses of `tickmint lease` when it fails itself, and the
// exception that carries one with its message. COMMAND's own status passes
// through unchanged (128 + N when a signal N ended it), so the wrapper's
// statuses sit in a block that services rarely use.
#pragma once

#include <stdexcept>
#include <string>

#include "lease_backend.h"

namespace tickmint::lease {

enum ExitStatus : int {
  kUsage = 2,              // a bad option or value, or no COMMAND
  kNoNamespace = 115,      // no PID namespace for COMMAND, and none allowed to be missing
  kUnreachable = 116,      // no etcd endpoint answered
  kTlsFailure = 117,       // a TLS handshake with etcd failed
  kAuthFailure = 118,      // etcd refused the user, the password or the token
  kServerFailure = 119,    // etcd answered with an error or something unreadable
  kNoFreeWorker = 120,     // every worker id in the range is held (no --wait)
  kWaitTimedOut = 121,     // --wait: none came free within --timeout
  kClockSkew = 122,        // this clock is behind the id's mark by more than --max-skew
  kFenced = 123,           // the claim could not be kept: COMMAND was stopped
  kLostBeforeStart = 124,  // the claim was lost before COMMAND started
  kInternal = 125,         // the wrapper itself failed (fork, signals)
  kCannotRun = 126,        // COMMAND was found but could not be run
  kNotFound = 127,         // COMMAND was not found
};

// What each status means, in the words of the help text, which prints them
// from here; man/tickmint.1 and docs/fleet.md give the same words (a test
// checks that they do).
struct StatusMeaning {
  int status;
  const char* meaning;
};

inline constexpr StatusMeaning kLeaseStatuses[] = {
    {kUsage, "bad usage: an option or value refused, a file that cannot be read, or no COMMAND"},
    {kNoNamespace, "no PID namespace could be made for COMMAND (see --allow-no-pid-namespace)"},
    {kUnreachable, "no etcd endpoint answered (with --wait: none within --timeout)"},
    {kTlsFailure, "a TLS handshake with etcd failed"},
    {kAuthFailure, "etcd refused the user, the password or the token"},
    {kServerFailure, "etcd answered with an error or something unreadable"},
    {kNoFreeWorker, "every worker id in the range is held (without --wait)"},
    {kWaitTimedOut, "--wait: every worker id in the range was still held at --timeout"},
    {kClockSkew,
     "this clock is behind the id's mark, or differs from etcd's, by more than --max-skew"},
    {kFenced, "the claim could not be kept: COMMAND was stopped"},
    {kLostBeforeStart, "the claim was lost, or released on request, before COMMAND started"},
    {kInternal,
     "the wrapper itself failed, was built without etcd support, or COMMAND's keeper died or "
     "stopped answering"},
    {kCannotRun, "COMMAND could not be run (found before any claim)"},
    {kNotFound, "COMMAND was not found (found before any claim)"},
};

// `tickmint fleet` shares the connection's statuses; 121 is its own.
inline constexpr StatusMeaning kFleetStatuses[] = {
    {0, "done"},
    {kUsage, "bad usage"},
    kLeaseStatuses[2],
    kLeaseStatuses[3],
    kLeaseStatuses[4],
    kLeaseStatuses[5],
    {kWaitTimedOut, "the holder did not give the id back within --timeout"},
};
static_assert(kLeaseStatuses[2].status == kUnreachable &&
                  kLeaseStatuses[5].status == kServerFailure,
              "kFleetStatuses takes the connection's statuses by their place");

// The wrapper's own failure: one line for standard error and a status.
class LeaseExit : public std::runtime_error {
 public:
  LeaseExit(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

inline int status_of(FailureKind kind) {
  switch (kind) {
    case FailureKind::unreachable:
      return kUnreachable;
    case FailureKind::tls:
      return kTlsFailure;
    case FailureKind::auth:
      return kAuthFailure;
    case FailureKind::server:
      break;
  }
  return kServerFailure;
}

}  // namespace tickmint::lease
