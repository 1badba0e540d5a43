// What `tickmint lease` needs from etcd, as an interface: the lease logic
// (lease_logic.h) is written against it, the HTTP/JSON client
// (etcd_client.h) implements it, and the unit tests put a fake in its place.
//
// Every call takes a budget: it gives up, throwing BackendError, once that
// much time has passed, so a caller that must act by a deadline never waits
// past it. Keys and values are raw bytes; implementations encode them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tickmint::lease {

using Millis = std::chrono::milliseconds;

// Why a call failed. The command turns each into its own exit status.
enum class FailureKind {
  unreachable,  // no endpoint answered within the budget
  tls,          // a TLS handshake failed (certificate, key or peer refused)
  auth,         // the server refused the user name, password or token
  server,       // the server answered with an error or something unreadable
};

class BackendError : public std::runtime_error {
 public:
  BackendError(FailureKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  FailureKind kind() const { return kind_; }

 private:
  FailureKind kind_;
};

// The outcome of a create-if-absent transaction.
struct CreateResult {
  bool created = false;
  // Not created because the server no longer has the lease (it expired
  // while the caller was slow): a fresh lease may try again.
  bool lease_gone = false;
  std::int64_t revision = 0;             // the transaction's revision: the key's create revision
  std::optional<std::string> also_read;  // the value of the key read alongside, if it exists
};

// A key as the store holds it.
struct StoredKey {
  std::string key;
  std::string value;
  std::int64_t lease = 0;  // 0: none
  std::int64_t create_revision = 0;
};

// The outcome of a guarded write.
struct GuardedWrite {
  bool succeeded = false;
  std::optional<std::string> also_read;  // the value of the key read alongside, if it exists
};

using KeyValues = std::vector<std::pair<std::string, std::string>>;

class LeaseBackend {
 public:
  virtual ~LeaseBackend() = default;

  // Grants a lease of `ttl_seconds`; returns its id.
  virtual std::int64_t grant(std::int64_t ttl_seconds, Millis budget) = 0;

  // Renews the lease once. False when the server no longer has it.
  virtual bool keep_alive(std::int64_t lease, Millis budget) = 0;

  // Revokes the lease, deleting the keys attached to it.
  virtual void revoke(std::int64_t lease, Millis budget) = 0;

  // The keys that start with `prefix`.
  virtual std::vector<std::string> keys_with_prefix(const std::string& prefix, Millis budget) = 0;

  // In one transaction: when `key` does not exist, puts `value` attached to
  // `lease` and reads `also_read`.
  virtual CreateResult create_if_absent(const std::string& key, const std::string& value,
                                        std::int64_t lease, const std::string& also_read,
                                        Millis budget) = 0;

  // In one transaction: when `guard_key` exists with create revision
  // `revision`, puts each of `puts` (attached to `lease` unless it is 0) and
  // reads `also_read` (unless it is empty).
  virtual GuardedWrite write_if_created_at(const std::string& guard_key, std::int64_t revision,
                                           const KeyValues& puts, std::int64_t lease,
                                           const std::string& also_read, Millis budget) = 0;

  // One guarded put with no lease. False when the guard failed.
  bool put_if_created_at(const std::string& guard_key, std::int64_t revision,
                         const std::string& key, const std::string& value, Millis budget) {
    return write_if_created_at(guard_key, revision, {{key, value}}, 0, "", budget).succeeded;
  }

  // The key with its value, lease and create revision, if it exists.
  virtual std::optional<StoredKey> read(const std::string& key, Millis budget) = 0;

  // The keys that start with `prefix`, with their values.
  virtual std::vector<StoredKey> entries_with_prefix(const std::string& prefix, Millis budget) = 0;

  // How long the lease has left on the server, or nothing when it is gone.
  virtual std::optional<Millis> time_left(std::int64_t lease, Millis budget) = 0;

  // The server's clock when it sent the last answer, in milliseconds since
  // the Unix epoch but only to the whole second (the HTTP Date header), or
  // nothing when it did not say.
  virtual std::optional<std::int64_t> last_reply_date_ms() const = 0;
};

}  // namespace tickmint::lease
