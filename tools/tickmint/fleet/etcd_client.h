// A small client of etcd's v3 JSON gateway (POST /v3/..., JSON bodies with
// base64 keys and values) over HTTP or HTTPS with libcurl.
//
// It fails over between endpoints: a call tries them in turn, starting with
// the last one that answered, until one answers or the call's budget is
// spent. The one that answered last gets all of the budget that its round
// trips need, short of one brief try of another endpoint; the others split
// what is left. Connections stay open between calls. With a user name it authenticates first and
// sends the token with every request, authenticating again when the server drops the token. The
// password is held in memory only and never appears in an error message.
//
// Not thread-safe: one client per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lease_backend.h"

namespace tickmint::lease {

struct EtcdConfig {
  std::vector<std::string> endpoints;  // base URLs, such as http://127.0.0.1:2379
  std::string cacert;                  // CA bundle that the server's certificate must chain to
  std::string cert;                    // client certificate, with `key`
  std::string key;
  std::string user;      // empty: no authentication
  std::string password;  // never logged
};

std::string base64_encode(const std::string& bytes);
// Throws BackendError (server) on text that is not base64.
std::string base64_decode(const std::string& text);
// The end of the key range that holds every key starting with `prefix`, in base64.
std::string range_end(const std::string& prefix);

class EtcdClient final : public LeaseBackend {
 public:
  explicit EtcdClient(EtcdConfig config);
  ~EtcdClient() override;
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  std::int64_t grant(std::int64_t ttl_seconds, Millis budget) override;
  bool keep_alive(std::int64_t lease, Millis budget) override;
  void revoke(std::int64_t lease, Millis budget) override;
  std::vector<std::string> keys_with_prefix(const std::string& prefix, Millis budget) override;
  CreateResult create_if_absent(const std::string& key, const std::string& value,
                                std::int64_t lease, const std::string& also_read,
                                Millis budget) override;
  GuardedWrite write_if_created_at(const std::string& guard_key, std::int64_t revision,
                                   const KeyValues& puts, std::int64_t lease,
                                   const std::string& also_read, Millis budget) override;
  std::optional<StoredKey> read(const std::string& key, Millis budget) override;
  std::vector<StoredKey> entries_with_prefix(const std::string& prefix, Millis budget) override;
  std::optional<Millis> time_left(std::int64_t lease, Millis budget) override;
  std::optional<std::int64_t> last_reply_date_ms() const override;

  // Puts `value` under `key` with no lease and no condition.
  void put(const std::string& key, const std::string& value, Millis budget);
  // The value under `key`, or an empty optional.
  std::optional<std::string> get(const std::string& key, Millis budget);

  // The endpoint that answered last, as given in the configuration.
  const std::string& current_endpoint() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tickmint::lease
