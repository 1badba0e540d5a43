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
