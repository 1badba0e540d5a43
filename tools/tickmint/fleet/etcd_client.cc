#include "etcd_client.h"

#include <curl/curl.h>

#include <time.h>
#include <algorithm>

#include <array>
#include <cctype>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "command.h"

namespace tickmint::lease {
namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The shortest try of one endpoint, so that a small budget split among many
// endpoints still lets each of them answer on loopback.
constexpr Millis kShortestAttempt{250};
// The endpoint that answered last may take this many of its own round trips
// (as last measured) before the call fails over: a link that slows down by
// as much again is still no reason to leave a member that answers.
constexpr int kRoundTripsAllowed = 3;
// The pause before trying every endpoint again while the cluster has no leader.
constexpr Millis kElectionPause{50};

// gRPC status codes that the gateway puts in "code".
constexpr int kInvalidArgument = 3;
constexpr int kPermissionDenied = 7;
constexpr int kUnavailable = 14;
// Besides counting as an auth refusal, this code makes request drop its token and authenticate
// once more.
constexpr int kUnauthenticated = 16;

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// 64-bit numbers arrive as JSON strings; accept plain numbers as well.
std::int64_t to_int64(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    std::size_t used = 0;
    try {
      // The length check rejects trailing text: "12x" parses as 12 with used at 2 of 3 characters,
      // so it falls through to the throw below. Text without digits or out of range makes stoll
      // throw, which ends in the same BackendError.
      const long long parsed = std::stoll(text, &used);
      if (used == text.size()) return parsed;
    } catch (const std::exception&) {
    }
  }
  throw BackendError(FailureKind::server, "etcd sent a number that is not one: " + value.dump());
}

// The gateway omits fields that hold zero, so a missing field reads as 0. Callers build on that:
// grant takes ID 0 as no lease, and keep_alive takes TTL 0 as a lease that is gone.
std::int64_t int64_field(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? 0 : to_int64(*found);
}

// Separates certificate and handshake trouble from an endpoint that is merely down, since call
// reports the two under different failure kinds. The detail text is consulted just for codes
// outside the list.
bool is_tls_failure(CURLcode code, const std::string& detail) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      // A server that refuses the client's certificate says so in an alert
      // that arrives on the first read, after the handshake looked done.
      return contains(detail, "SSL") || contains(detail, "TLS");
  }
}

// An answer that another member may not give: the cluster is between
// leaders, or this member cannot reach the others.
bool is_transient(const Json& reply) {
  // The value() calls throw when a field has another JSON type than the default, so exchange runs
  // is_etcd_error first, which makes sure that "error" is a string.
  const std::string message = reply.value("error", std::string());
  return reply.value("code", 0) == kUnavailable || contains(message, "leader changed") ||
         contains(message, "no leader") || contains(message, "request timed out") ||
         contains(message, "timed out") || contains(message, "not capable");
}

// etcd's gateway puts etcd's own errors ("etcdserver: ...") and gRPC's
// (a "code" with a text) in its error replies; anything else came from
// something that is not etcd.
bool is_etcd_error(const Json& reply) {
  const auto error = reply.find("error");
  if (error == reply.end() || !error->is_string()) return false;
  const auto code = reply.find("code");
  // rfind with position 0 can match at the start of the text alone, which makes it a prefix test.
  // Without that prefix the reply needs both an integer code from 1 to 16 and a "message" field to
  // count as etcd's.
  return error->get<std::string>().rfind("etcdserver: ", 0) == 0 ||
         (code != reply.end() && code->is_number_integer() && code->get<int>() >= 1 &&
          code->get<int>() <= 16 && reply.contains("message"));
}

// Invalid argument is also the code for ordinary malformed requests, so it counts as a refusal
// only together with the authentication text.
bool is_auth_refusal(const Json& reply) {
  const std::string message = reply.value("error", std::string());
  const int code = reply.value("code", 0);
  return code == kUnauthenticated || code == kPermissionDenied ||
         (code == kInvalidArgument && contains(message, "authentication failed")) ||
         contains(message, "user name is empty") || contains(message, "invalid auth token");
}

// libcurl may deliver one body in several pieces, hence the append. Returning anything other than
// the full byte count would make libcurl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Keeps the value of the Date header, the server's clock in whole seconds.
std::size_t keep_date(char* data, std::size_t size, std::size_t count, void* sink) {
  // libcurl passes one header line per call, not null-terminated, so the view takes its length
  // from the arguments.
  const std::string_view line(data, size * count);
  constexpr std::string_view kName = "date:";
  if (line.size() > kName.size()) {
    std::string name(line.substr(0, kName.size()));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Header names are case-insensitive, and HTTP/2 sends them in lower case, so the comparison
    // uses a lowered copy. The stored value keeps its leading space and line ending, which
    // parse_http_date tolerates.
    if (name == kName) *static_cast<std::string*>(sink) = std::string(line.substr(kName.size()));
  }
  return size * count;
}

// "Mon, 21 Dec 2026 03:25:04 GMT" as milliseconds since the epoch.
std::optional<std::int64_t> parse_http_date(const std::string& text) {
  std::tm parts{};
  // The leading space in the format matches any amount of white space, including none. strptime
  // stops after GMT, so the line ending left by keep_date does no harm, and an empty string, from
  // a reply without a Date header, gives nullopt.
  const char* end = strptime(text.c_str(), " %a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return static_cast<std::int64_t>(timegm(&parts)) * 1000;
}

}  // namespace

// The range end of a prefix, base64: the prefix with its last byte raised by
// one ("\0", every key, when there is none to raise).
std::string range_end(const std::string& prefix) {
  // Trailing 0xFF bytes are dropped first because raising one would wrap it to 0 and put the end
  // before the prefix. For example "a" followed by 0xFF becomes "b", and "job/" becomes "job0", as
  // '0' follows '/' in ASCII.
  std::string end = prefix;
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (end.empty()) return "AA==";
  end.back() = static_cast<char>(end.back() + 1);
  return base64_encode(end);
}

std::string base64_encode(const std::string& bytes) {
  std::string text;
  // Rounds up to whole groups of four characters: 3 bytes reserve 4, and 4 bytes reserve (4 + 2) /
  // 3 * 4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char keep bytes of 0x80 and above from being sign-extended over the
    // other bytes of the triple.
    const unsigned triple = static_cast<unsigned char>(bytes[i]) << 16 |
                            static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) text += kBase64Alphabet[(triple >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, padded with zero bits. A lone "a" (0x61) gives the triple
    // 0x610000, whose top two groups are 24 and 16, so the text is "YQ==".
    unsigned triple = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) triple |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    text += kBase64Alphabet[(triple >> 18) & 63];
    text += kBase64Alphabet[(triple >> 12) & 63];
    text += rest == 2 ? kBase64Alphabet[(triple >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

std::string base64_decode(const std::string& text) {
  // Maps each byte to its 6-bit value, with -1 for those outside the alphabet. Newlines and spaces
  // are therefore errors and are not skipped.
  std::array<int, 256> value_of{};
  value_of.fill(-1);
  for (int i = 0; i < 64; ++i) value_of[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  std::string bytes;
  unsigned buffer = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (const char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = value_of[static_cast<unsigned char>(c)];
    // An alphabet character after a '=' is refused too, so padding can stand at the end only.
    if (value < 0 || padding > 0) throw BackendError(FailureKind::server, "etcd sent bad base64");
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    // A byte is taken out as soon as 8 bits are waiting. For "YQ==", 24 and 16 make the 12-bit
    // number 1552; shifted right by 4 it is 97, "a", and the 4 leftover bits are ignored. Older
    // bits that shift out of the top of the buffer have already been used.
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Padded text must have a length that is a multiple of four with at most two '=' signs, while
  // text with no padding at all is accepted: "YQ" also decodes to "a".
  if (padding > 2 || (text.size() % 4 != 0 && padding > 0)) {
    throw BackendError(FailureKind::server, "etcd sent bad base64");
  }
  return bytes;
}

struct EtcdClient::Impl {
  EtcdConfig config;
  // One handle for every endpoint: its connection cache keeps a connection
  // to each endpoint open between calls (curl_easy_reset leaves the cache
  // alone), so a call on a slow link costs one round trip, not two.
  CURL* curl = nullptr;
  std::size_t current = 0;
  // Whether the endpoint at `current` answered the last call made to it,
  // and how long its last answer took, request to reply.
  bool current_answered = false;
  Millis current_round_trip{0};
  // Empty until authentication succeeds, and cleared again when the server rejects it; exchange
  // sends the Authorization header only when this is not empty.
  std::string token;
  std::optional<std::int64_t> last_date_ms;

  explicit Impl(EtcdConfig given) : config(std::move(given)), curl(curl_easy_init()) {
    if (curl == nullptr) throw BackendError(FailureKind::server, "cannot start libcurl");
  }
  ~Impl() { curl_easy_cleanup(curl); }

  struct Attempt {
    bool answered = false;
    Json reply;
    FailureKind kind = FailureKind::unreachable;
    std::string detail;
    Millis round_trip{0};  // from the request sent to the reply received
  };

  // The time of the last exchange past its connection's setup (none on a
  // connection that was open already): about one round trip.
  Millis round_trip() {
    curl_off_t total = 0;
    curl_off_t connected = 0;
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &total);
    curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &connected);
    return Millis(std::max<curl_off_t>(0, total - connected) / 1000);
  }

  // How long the `i`th endpoint of a round, `index`, may take of the
  // `remaining` time. An even share of it, unless it is the endpoint that
  // answered the last call: a slow link delays every member alike, so that
  // one gets the round trips it needs and all the time but a short try of
  // one other endpoint, which still answers in time when this one has gone
  // silent.
  Millis attempt_budget(std::size_t index, std::size_t i, Millis remaining) const {
    const std::size_t count = config.endpoints.size();
    Millis share = std::max(kShortestAttempt, remaining / static_cast<long>(count - i));
    if (i == 0 && index == current && current_answered) {
      share =
          std::max({share, remaining - kShortestAttempt, kRoundTripsAllowed * current_round_trip});
    }
    return std::min(share, remaining);
  }

  // With TLS 1.3 a server that refuses the client's certificate says so
  // after the handshake looked done to the client; depending on timing the
  // client then sees its alert, or only a connection that broke.
  bool closed_after_handshake(CURLcode code) {
    curl_off_t handshake_done = 0;
    // This time stays 0 on plain HTTP, so a broken connection without TLS is never taken for a
    // certificate refusal. It must be read before the next reset of the handle.
    curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &handshake_done);
    const bool broken =
        code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
    return handshake_done > 0 && broken;
  }

  // One HTTP exchange with one endpoint.
  Attempt exchange(const std::string& endpoint, const std::string& path, const std::string& body,
                   Millis timeout) {
    std::string received;
    std::string date;
    std::array<char, CURL_ERROR_SIZE> error{};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const std::string authorization = "Authorization: " + token;
    if (!token.empty()) headers = curl_slist_append(headers, authorization.c_str());
    const std::string url = endpoint + path;
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    // libcurl before 7.85 (Debian 11 has 7.74) takes the protocols as a mask.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keep_date);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &date);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error.data());
    // Probes keep an idle connection known to be alive between renewals.
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 10L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 5L);
    if (!config.cacert.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, config.cacert.c_str());
    if (!config.cert.empty()) curl_easy_setopt(curl, CURLOPT_SSLCERT, config.cert.c_str());
    if (!config.key.empty()) curl_easy_setopt(curl, CURLOPT_SSLKEY, config.key.c_str());
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);

    Attempt attempt;
    if (code != CURLE_OK) {
      attempt.detail = error[0] != '\0' ? error.data() : curl_easy_strerror(code);
      attempt.kind = is_tls_failure(code, attempt.detail) || closed_after_handshake(code)
                         ? FailureKind::tls
                         : FailureKind::unreachable;
      return attempt;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    attempt.round_trip = round_trip();
    last_date_ms = parse_http_date(date);
    attempt.reply = Json::parse(received, nullptr, false);
    if (attempt.reply.is_discarded() || !attempt.reply.is_object()) {
      attempt.kind = status >= 500 ? FailureKind::unreachable : FailureKind::server;
      attempt.detail = "HTTP " + std::to_string(status) + " without a JSON answer";
      return attempt;
    }
    if (attempt.reply.contains("error") && !is_etcd_error(attempt.reply)) {
      // Some other service, or a proxy, at this address: another endpoint
      // may be etcd.
      attempt.kind = FailureKind::server;
      const Json& error = attempt.reply["error"];
      attempt.detail = "HTTP " + std::to_string(status) + " with an error that is not etcd's: " +
                       (error.is_string() ? error.get<std::string>() : error.dump());
      return attempt;
    }
    if (attempt.reply.contains("error") && is_transient(attempt.reply)) {
      attempt.detail = attempt.reply.value("error", std::string());
      return attempt;
    }
    attempt.answered = true;
    return attempt;
  }

  // Tries the endpoints in turn from the last one that answered; repeats the
  // round while the cluster is between leaders and the budget lasts.
  Json call(const std::string& path, const Json& request, SteadyClock::time_point deadline) {
    const std::string body = request.dump();
    const std::size_t count = config.endpoints.size();
    Attempt last;
    std::string last_endpoint;
    bool saw_tls = false;
    std::string tls_detail;
    for (;;) {
      bool saw_transient = false;
      for (std::size_t i = 0; i < count; ++i) {
        const auto remaining = std::chrono::duration_cast<Millis>(deadline - SteadyClock::now());
        if (remaining <= Millis::zero()) break;
        const std::size_t index = (current + i) % count;
        last = exchange(config.endpoints[index], path, body, attempt_budget(index, i, remaining));
        last_endpoint = config.endpoints[index];
        if (last.answered) {
          current = index;
          current_answered = true;
          current_round_trip = last.round_trip;
          return last.reply;
        }
        if (index == current) current_answered = false;
        if (last.kind == FailureKind::tls) {
          saw_tls = true;
          tls_detail = last_endpoint + ": " + last.detail;
        }
        saw_transient = saw_transient || last.reply.is_object();
      }
      if (!saw_transient || SteadyClock::now() + kElectionPause >= deadline) break;
      std::this_thread::sleep_for(kElectionPause);
    }
    if (saw_tls) throw BackendError(FailureKind::tls, "TLS handshake failed with " + tls_detail);
    if (last_endpoint.empty())
      throw BackendError(FailureKind::unreachable, "no time left to ask etcd");
    if (last.kind == FailureKind::server) {
      throw BackendError(FailureKind::server, "etcd at " + last_endpoint + ": " + last.detail);
    }
    throw BackendError(FailureKind::unreachable,
                       "cannot reach etcd" + std::string(count > 1 ? " (any endpoint)" : "") +
                           ": " + last_endpoint + ": " + last.detail);
  }

  // Both callers reach this with an empty token, so the login request carries no Authorization
  // header. It spends time from the caller's deadline and has no budget of its own.
  void authenticate(SteadyClock::time_point deadline) {
    const Json reply = call("/v3/auth/authenticate",
                            {{"name", config.user}, {"password", config.password}}, deadline);
    if (reply.contains("error")) {
      const std::string message = reply.value("error", std::string());
      // A cluster without authentication needs no token, so this is not a failure. The token stays
      // empty, so the next request asks again.
      if (contains(message, "authentication is not enabled")) return;
      if (is_auth_refusal(reply)) {
        throw BackendError(
            FailureKind::auth,
            "etcd refused user " + tickmint_cli::quoted(config.user) + ": " + message);
      }
      throw BackendError(FailureKind::server, "etcd: " + message);
    }
    token = reply.value("token", std::string());
  }

  // A call that authenticates first when a user is set, and once more when
  // the server has dropped the token.
  Json request(const std::string& path, const Json& body, Millis budget) {
    // One deadline covers the login, the call and a possible second login and call, so a dropped
    // token cannot stretch the budget.
    const auto deadline = SteadyClock::now() + budget;
    const bool with_user = !config.user.empty();
    if (with_user && token.empty()) authenticate(deadline);
    Json reply = call(path, body, deadline);
    if (with_user && reply.value("code", 0) == kUnauthenticated) {
      // Clearing first keeps the rejected token out of the login request. There is a single retry:
      // if the second reply is refused as well, it ends as an auth error below.
      token.clear();
      authenticate(deadline);
      reply = call(path, body, deadline);
    }
    if (reply.contains("error")) {
      const std::string message = reply.value("error", std::string());
      if (is_auth_refusal(reply)) {
        throw BackendError(FailureKind::auth, "etcd refused the request: " + message);
      }
      throw BackendError(FailureKind::server, "etcd: " + message);
    }
    return reply;
  }
};

EtcdClient::EtcdClient(EtcdConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
EtcdClient::~EtcdClient() = default;

// Before any endpoint has answered this is the first one in the configuration, so the list must
// not be empty.
const std::string& EtcdClient::current_endpoint() const {
  return impl_->config.endpoints[impl_->current];
}

std::int64_t EtcdClient::grant(std::int64_t ttl_seconds, Millis budget) {
  const Json reply = impl_->request("/v3/lease/grant", {{"TTL", ttl_seconds}}, budget);
  const std::int64_t id = int64_field(reply, "ID");
  if (id == 0) throw BackendError(FailureKind::server, "etcd granted no lease: " + reply.dump());
  return id;
}

// False means that etcd answered and the lease is gone; failure to get an answer is an exception,
// so callers can tell the two apart.
bool EtcdClient::keep_alive(std::int64_t lease, Millis budget) {
  // Lease IDs are sent as strings because they are 64-bit, and a JSON reader that uses doubles
  // would lose digits above 2^53.
  const Json reply = impl_->request("/v3/lease/keepalive", {{"ID", std::to_string(lease)}}, budget);
  // A lease that is gone comes back without a TTL (or with 0).
  const auto result = reply.find("result");
  return result != reply.end() && result->is_object() && int64_field(*result, "TTL") > 0;
}

void EtcdClient::revoke(std::int64_t lease, Millis budget) {
  const Json request = {{"ID", std::to_string(lease)}};
  try {
    impl_->request("/v3/lease/revoke", request, budget);
  } catch (const BackendError& error) {
    // Revoking a lease that has already gone is done.
    if (!contains(error.what(), "lease not found")) throw;
  }
}

// Asks for keys only, so values are not transferred. No match gives an empty vector, because the
// reply then has no "kvs".
std::vector<std::string> EtcdClient::keys_with_prefix(const std::string& prefix, Millis budget) {
  const Json reply = impl_->request(
      "/v3/kv/range",
      {{"key", base64_encode(prefix)}, {"range_end", range_end(prefix)}, {"keys_only", true}},
      budget);
  std::vector<std::string> keys;
  for (const Json& kv : reply.value("kvs", Json::array())) {
    keys.push_back(base64_decode(kv.value("key", std::string())));
  }
  return keys;
}

CreateResult EtcdClient::create_if_absent(const std::string& key, const std::string& value,
                                          std::int64_t lease, const std::string& also_read,
                                          Millis budget) {
  // A create revision of 0 means that the key does not exist. The comparison, the put and the read
  // form one transaction, so of two clients racing for the same key only one can create it, and
  // also_read is seen at that same moment.
  const Json request = {
      {"compare", {{{"target", "CREATE"}, {"key", base64_encode(key)}, {"createRevision", "0"}}}},
      {"success",
       {{{"requestPut",
          {{"key", base64_encode(key)},
           {"value", base64_encode(value)},
           {"lease", std::to_string(lease)}}}},
        {{"requestRange", {{"key", base64_encode(also_read)}}}}}}};
  Json reply;
  try {
    reply = impl_->request("/v3/kv/txn", request, budget);
  } catch (const BackendError& error) {
    // etcd rejects a put under an unknown lease as an error, not as a failed comparison. It
    // becomes lease_gone so that the caller can tell an expired lease from a key that is taken.
    if (error.kind() != FailureKind::server || !contains(error.what(), "lease not found")) throw;
    CreateResult gone;
    gone.lease_gone = true;
    return gone;
  }
  CreateResult result;
  // The gateway leaves out "succeeded" when it is false.
  result.created = reply.value("succeeded", false);
  if (!result.created) return result;
  // The header's revision is that of this transaction, and so the new key's create revision. It is
  // the number to pass to write_if_created_at later to prove that the key is still the same one.
  result.revision = int64_field(reply.value("header", Json::object()), "revision");
  const Json responses = reply.value("responses", Json::array());
  // Responses follow the order of the operations: 0 is the put, 1 the range. If the key to read
  // does not exist, also_read keeps its default.
  if (responses.size() == 2) {
    const Json kvs =
        responses[1].value("response_range", Json::object()).value("kvs", Json::array());
    if (!kvs.empty()) result.also_read = base64_decode(kvs[0].value("value", std::string()));
  }
  return result;
}

// Writes all the pairs or none, depending on whether the guard key is still the one created at
// that revision. A guard that was deleted and created again has a higher create revision, and a
// missing one has 0, so a former holder cannot write.
GuardedWrite EtcdClient::write_if_created_at(const std::string& guard_key, std::int64_t revision,
                                             const KeyValues& puts, std::int64_t lease,
                                             const std::string& also_read, Millis budget) {
  Json success = Json::array();
  for (const auto& [key, value] : puts) {
    Json put = {{"key", base64_encode(key)}, {"value", base64_encode(value)}};
    // Lease 0 stands for no lease, and such keys stay until they are deleted.
    if (lease != 0) put["lease"] = std::to_string(lease);
    success.push_back({{"requestPut", put}});
  }
  if (!also_read.empty())
    success.push_back({{"requestRange", {{"key", base64_encode(also_read)}}}});
  const Json request = {{"compare",
                         {{{"target", "CREATE"},
                           {"key", base64_encode(guard_key)},
                           {"result", "EQUAL"},
                           {"createRevision", std::to_string(revision)}}}},
                        {"success", success}};
  const Json reply = impl_->request("/v3/kv/txn", request, budget);
  GuardedWrite result;
  result.succeeded = reply.value("succeeded", false);
  if (!result.succeeded || also_read.empty()) return result;
  const Json responses = reply.value("responses", Json::array());
  // One response per put and then the range, which is why it is the last: two puts give three
  // responses.
  if (responses.size() == puts.size() + 1) {
    const Json kvs =
        responses.back().value("response_range", Json::object()).value("kvs", Json::array());
    if (!kvs.empty()) result.also_read = base64_decode(kvs[0].value("value", std::string()));
  }
  return result;
}

namespace {

// Omitted fields become an empty string or 0, so an empty value and a key without a lease both
// come through.
StoredKey stored_key(const Json& kv) {
  return StoredKey{base64_decode(kv.value("key", std::string())),
                   base64_decode(kv.value("value", std::string())), int64_field(kv, "lease"),
                   int64_field(kv, "create_revision")};
}

}  // namespace

std::optional<StoredKey> EtcdClient::read(const std::string& key, Millis budget) {
  const Json reply = impl_->request("/v3/kv/range", {{"key", base64_encode(key)}}, budget);
  const Json kvs = reply.value("kvs", Json::array());
  // No entry means that the key is absent; a key with an empty value still has one and is
  // returned.
  if (kvs.empty()) return std::nullopt;
  return stored_key(kvs[0]);
}

std::vector<StoredKey> EtcdClient::entries_with_prefix(const std::string& prefix, Millis budget) {
  const Json reply = impl_->request(
      "/v3/kv/range", {{"key", base64_encode(prefix)}, {"range_end", range_end(prefix)}}, budget);
  std::vector<StoredKey> entries;
  for (const Json& kv : reply.value("kvs", Json::array())) entries.push_back(stored_key(kv));
  return entries;
}

std::optional<Millis> EtcdClient::time_left(std::int64_t lease, Millis budget) {
  const Json reply =
      impl_->request("/v3/lease/timetolive", {{"ID", std::to_string(lease)}}, budget);
  // A lease that is gone answers with a TTL of -1.
  const std::int64_t seconds = int64_field(reply, "TTL");
  if (seconds < 0) return std::nullopt;
  // etcd counts in whole seconds, so 7 becomes 7000 ms. A TTL of 0 gives zero time left, not an
  // empty optional.
  return std::chrono::seconds(seconds);
}

std::optional<std::int64_t> EtcdClient::last_reply_date_ms() const { return impl_->last_date_ms; }

// The reply holds nothing needed here; a failure shows as the BackendError that request throws.
void EtcdClient::put(const std::string& key, const std::string& value, Millis budget) {
  impl_->request("/v3/kv/put", {{"key", base64_encode(key)}, {"value", base64_encode(value)}},
                 budget);
}

std::optional<std::string> EtcdClient::get(const std::string& key, Millis budget) {
  const Json reply = impl_->request("/v3/kv/range", {{"key", base64_encode(key)}}, budget);
  const Json kvs = reply.value("kvs", Json::array());
  if (kvs.empty()) return std::nullopt;
  return base64_decode(kvs[0].value("value", std::string()));
}

}  // namespace tickmint::lease
