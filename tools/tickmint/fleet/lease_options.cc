/*
 * Turns the words and environment variables given to `tickmint lease` and `tickmint fleet` into
 * checked option structs, and holds the help texts of both. collect() flattens environment and
 * command line into one list in which the last entry wins; parse_connection() then reads what the
 * two commands share, and each command's own function reads the rest. The order inside matters:
 * the layout is settled before a worker id is read, because it sets the highest id. The
 * certificate and password files are looked at in separate calls, check_files() and
 * read_password(), which take options already parsed. A refused value ends in a LeaseExit with the
 * status kUsage.
 */
#include "lease_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "arguments.h"
#include "command.h"
#include "lease_status.h"

namespace tickmint::lease {
namespace {

// A crashed holder keeps its id for a TTL: beyond an hour no one waits.
constexpr std::int64_t kMaxTtlSeconds = 3600;
// SIGTERM must come some time before SIGKILL to mean anything.
constexpr Millis kShortestGrace{100};
// How long `fleet status` waits for etcd without --timeout.
constexpr Millis kStatusTimeout{5000};

using tickmint_cli::quoted;

// Being noreturn, it lets a caller go on after a failed check without an else; parse_flag() even
// ends in this call with no value to return.
[[noreturn]] void usage_error(const std::string& message) { throw LeaseExit(kUsage, message); }

// "10", "10s", "1.5s", "500ms", "2m"; a bare number is seconds.
Millis parse_duration(const std::string& option, const std::string& text) {
  // Splits at the first character that is neither a digit nor a dot: "1.5s" gives "1.5" and "s",
  // so 1.5 * 1000 = 1500 ms. A sign is no part of the number, so "-5s" has an empty number and is
  // refused below.
  std::size_t unit_at = 0;
  while (unit_at < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[unit_at])) || text[unit_at] == '.')) {
    ++unit_at;
  }
  const std::string number = text.substr(0, unit_at);
  const std::string unit = text.substr(unit_at);
  // Stays zero when no unit matches, which the check below takes as a refusal.
  double scale = 0;
  if (unit.empty() || unit == "s") {
    scale = 1000;
  } else if (unit == "ms") {
    scale = 1;
  } else if (unit == "m") {
    scale = 60000;
  }
  char* end = nullptr;
  // strtod tells of a number out of range through errno and never clears it, so a value left by an
  // earlier call would refuse a good duration.
  errno = 0;
  const double value = number.empty() ? -1 : std::strtod(number.c_str(), &end);
  // strtod must have used the whole number: for "1.2.3" it stops at the second dot, so `end` falls
  // short. An empty number got -1 above and is refused before the still null `end` is looked at.
  // The cap of 1e12 ms keeps llround and later sums far inside 64 bits.
  if (scale == 0 || value < 0 || errno != 0 || end != number.c_str() + number.size() ||
      value * scale > 1e12) {
    usage_error("--" + option + " takes a duration such as 10s or 500ms, not " + quoted(text));
  }
  // Rounds to the nearest millisecond, so "0.4ms" becomes 0. Zero is a valid result here; --ttl
  // and --grace have lower bounds of their own in parse_lease_options().
  return Millis(std::llround(value * scale));
}

// Digits enough for the largest worker id of any layout, and no more, so
// that the number always fits an int.
constexpr std::size_t kLongestWorkerId = 7;

// Digits only, without sign or blank, and at most 9999999: std::stoi cannot throw on a text that
// passes. Leading zeros are allowed, so "007" is 7.
bool is_worker_number(const std::string& text) {
  return !text.empty() && text.size() <= kLongestWorkerId &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// "0-63": the worker ids that `layout` holds.
std::string whole_range(IdLayout layout) { return "0-" + std::to_string(layout.highest_worker()); }

// `whole` is the complete --workers text, there for the messages: for "0-9x" they quote what was
// typed, not the half "9x" that failed.
int parse_worker_id(const std::string& text, const std::string& whole, IdLayout layout) {
  if (!is_worker_number(text)) {
    usage_error("--workers takes a range such as 0-63 or one id, not " + quoted(whole));
  }
  const int id = std::stoi(text);
  if (id > layout.highest_worker()) {
    usage_error("--workers must lie within " + whole_range(layout) + ", not " + quoted(whole));
  }
  return id;
}

// One worker id of `layout`, as `what` (an option or an argument) gives it.
int parse_one_worker(const std::string& what, const std::string& text, IdLayout layout) {
  // The order of the two tests matters: stoi runs only on a text that is_worker_number() has
  // passed, since it throws on others.
  if (!is_worker_number(text) || std::stoi(text) > layout.highest_worker()) {
    usage_error(what + " takes one worker id within " + whole_range(layout) + ", not " +
                quoted(text));
  }
  return std::stoi(text);
}

// Needs plan.layout to be final. Both ends belong to the range, and "5" means 5 to 5. "3-" and
// "-3" leave one side empty, and "1-2-3" leaves "2-3" as the upper end; parse_worker_id() refuses
// all three.
void parse_workers(const std::string& text, LeasePlan& plan) {
  if (text.empty()) usage_error("--workers is empty: give a range such as 0-63");
  const std::size_t dash = text.find('-');
  plan.first_worker = parse_worker_id(text.substr(0, dash), text, plan.layout);
  plan.last_worker = dash == std::string::npos
                         ? plan.first_worker
                         : parse_worker_id(text.substr(dash + 1), text, plan.layout);
  if (plan.last_worker < plan.first_worker) {
    usage_error("--workers " + quoted(text) + " is an empty range");
  }
}

// An http:// or https:// URL of a host and an optional port, nothing after.
// The scheme is compared in lower case, as URLs have it (HTTP:// is http://).
bool is_endpoint_url(const std::string& url) {
  const std::size_t scheme_end = url.find("://");
  const std::string scheme = url.substr(0, scheme_end);
  if (scheme_end == std::string::npos || (scheme != "http" && scheme != "https")) return false;
  const std::string authority = url.substr(scheme_end + 3);
  std::string host = authority;
  std::string port;
  // The brackets keep the address's own colons apart from the one before the port. In "[::1]:2379"
  // the closing bracket is at 4, so the host is "::1" and the rest ":2379".
  if (!authority.empty() && authority[0] == '[') {  // [IPv6]:port
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
  } else {
    // The first colon parts host and port, so an IPv6 address without brackets fails: "fe80::1"
    // would have the port ":1", which is not all digits.
    const std::size_t colon = authority.find(':');
    if (colon != std::string::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    const char* host_characters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_";
    if (host.find_first_not_of(host_characters) != std::string::npos) return false;
  }
  if (host.empty()) return false;
  // "host:" leaves `port` empty, which the next line would take for a URL without a port, so it
  // has to be refused before that.
  if (authority.find(':') != std::string::npos && authority.back() == ':') return false;
  if (port.empty()) return true;
  // The limit of five digits comes before stoi, so the number fits an int when its range is
  // checked.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int number = std::stoi(port);
  return number >= 1 && number <= 65535;
}

std::vector<std::string> parse_endpoints(const std::string& text, bool tls) {
  std::vector<std::string> endpoints;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    if (item.empty()) continue;
    // The item is rewritten below; the message and the search for blanks need the text as it was
    // typed.
    const std::string given = item;
    // After either branch the item holds at least the colon of "://", so the loop that strips
    // slashes stops before the text is empty, where back() would be undefined.
    const std::size_t scheme_end = item.find("://");
    if (scheme_end == std::string::npos) {
      item = (tls ? "https://" : "http://") + item;
    } else {
      std::transform(item.begin(), item.begin() + static_cast<std::ptrdiff_t>(scheme_end),
                     item.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    while (item.back() == '/') item.pop_back();
    // A blank is no part of a URL: one that the host check would let pass
    // (around the items) is refused here as well.
    if (given.find_first_of(" \t\r\n") != std::string::npos || !is_endpoint_url(item)) {
      usage_error("--endpoints takes http:// or https:// URLs of a host and a port, such as " +
                  std::string("http://10.0.0.5:2379, not ") + quoted(given));
    }
    endpoints.push_back(item);
  }
  if (endpoints.empty()) usage_error("--endpoints is empty");
  return endpoints;
}

// 0 when `path` is a file this process can read, else why not (a folder
// opens, but holds no certificate or password).
int readable_file_error(const std::string& path) {
  // Gives back an errno value for the callers to pass to strerror. The folder test stands before
  // access(), which can grant read permission on a folder too.
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return errno;
  if (S_ISDIR(status.st_mode)) return EISDIR;
  return access(path.c_str(), R_OK) == 0 ? 0 : errno;
}

// A variable set to nothing, or `--wait=`, counts as false. A bare `--wait` arrives here as
// "true", put in by collect(). Other words, such as "yes" or "1", are refused rather than guessed
// at.
bool parse_flag(const std::string& option, const std::string& text) {
  if (text == "true") return true;
  if (text == "false" || text.empty()) return false;
  usage_error("--" + option + " takes true or false, not " + quoted(text));
}

// Which commands take an option, and which of them read its variable.
enum Use : unsigned { kLease = 1, kFleet = 2, kBoth = kLease | kFleet };

// `use` says which commands accept the option on the command line, `env_use` which of them read
// its variable; the two may differ. An entry that leaves both out belongs to the lease alone.
// `env` is null for an option without a variable.
struct KnownOption {
  const char* name;
  const char* env;
  bool takes_value;
  unsigned use = kLease;
  unsigned env_use = kLease;  // who reads `env`
};

// A new option needs an entry here and code that reads it by the same name: raw.get() with a
// misspelt name raises no error, it just gives the fallback. The help texts list the options by
// hand and must be changed as well.
constexpr KnownOption kOptions[] = {
    {"endpoints", "TICKMINT_LEASE_ENDPOINTS", true, kBoth, kBoth},
    {"cacert", "TICKMINT_LEASE_CACERT", true, kBoth, kBoth},
    {"cert", "TICKMINT_LEASE_CERT", true, kBoth, kBoth},
    {"key", "TICKMINT_LEASE_KEY", true, kBoth, kBoth},
    {"user", "TICKMINT_LEASE_USER", true, kBoth, kBoth},
    {"password-file", "TICKMINT_LEASE_PASSWORD_FILE", true, kBoth, kBoth},
    {"password-env", "TICKMINT_LEASE_PASSWORD_ENV", true, kBoth, kBoth},
    {"prefix", "TICKMINT_LEASE_PREFIX", true, kBoth, kBoth},
    {"ttl", "TICKMINT_LEASE_TTL", true},
    {"workers", "TICKMINT_LEASE_WORKERS", true, kBoth, kBoth},
    // The bit layout: of the ids COMMAND draws, and the range of worker ids.
    {"layout", "TICKMINT_LEASE_LAYOUT", true, kBoth, kBoth},
    {"wait", "TICKMINT_LEASE_WAIT", false},
    // `fleet release` waits for the holder this long; the variable is the
    // lease's own wait, so the fleet command does not read it.
    {"timeout", "TICKMINT_LEASE_TIMEOUT", true, kBoth, kLease},
    {"grace", "TICKMINT_LEASE_GRACE", true},
    {"max-skew", "TICKMINT_LEASE_MAX_SKEW", true},
    {"help", nullptr, false, kBoth, kBoth},
    // What the wrapper tells operators, and the fixed worker id.
    {"quiet", "TICKMINT_LEASE_QUIET", false},
    {"metrics-file", "TICKMINT_LEASE_METRICS_FILE", true},
    {"worker-id", "TICKMINT_LEASE_WORKER_ID", true},
    {"allow-no-pid-namespace", "TICKMINT_LEASE_ALLOW_NO_PID_NAMESPACE", false},
    // The fleet command's own.
    {"json", nullptr, false, kFleet, kFleet},
};

// An option of the other command counts as unknown, so `tickmint fleet status --ttl 5s` is refused
// instead of being ignored.
const KnownOption* find_option(const std::string& name, unsigned use) {
  for (const KnownOption& known : kOptions) {
    if (name == known.name && (known.use & use) != 0) return &known;
  }
  return nullptr;
}

struct RawValues {
  std::vector<std::pair<std::string, std::string>> values;  // in the order given
  // Goes through the whole list without stopping, so the last entry counts: with
  // TICKMINT_LEASE_TTL=20s and `--ttl 5s` the result is "5s". A value given as empty replaces the
  // fallback too.
  std::string get(const std::string& name, const std::string& fallback) const {
    std::string value = fallback;
    for (const auto& [key, given] : values) {
      if (key == name) value = given;
    }
    return value;
  }
  // True for an empty value and for one from the environment, so callers can tell "given but
  // empty", often an error, from "not given", which means the default.
  bool has(const std::string& name) const {
    for (const auto& entry : values) {
      if (entry.first == name) return true;
    }
    return false;
  }
};

// Environment first, then the command line, so that later entries win.
// For the lease the first word that is not an option starts COMMAND, which
// takes the rest; for the fleet command such words are its arguments, and
// options may follow them.
RawValues collect(const std::vector<std::string>& args, const EnvLookup& env,
                  std::vector<std::string>& command, unsigned use = kLease) {
  RawValues raw;
  for (const KnownOption& known : kOptions) {
    if (known.env == nullptr || (known.env_use & use) == 0) continue;
    if (const char* value = env(known.env)) raw.values.emplace_back(known.name, value);
  }
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // From here on nothing is read as an option, so COMMAND may have options and a "--" of its
    // own: `tickmint lease -- git log -- file` passes "log -- file" on intact.
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "-h") {
      raw.values.emplace_back("help", "true");
      continue;
    }
    // rfind from position 0 tests for a prefix. A word with a single dash other than -h, such as
    // "-x", is therefore treated as a plain word, not as an unknown option.
    if (arg.rfind("--", 0) != 0) {
      if (use == kLease) {
        // With a "--" further on, this word was meant as an option's value:
        // `--quiet yes -- svc` must not run `yes`.
        if (std::find(args.begin() + static_cast<std::ptrdiff_t>(i), args.end(), "--") !=
            args.end()) {
          usage_error(quoted(arg) +
                      " comes before '--': COMMAND goes after it, and --quiet and --wait take no "
                      "separate value (--wait=false)");
        }
        break;  // the first word of COMMAND
      }
      command.push_back(arg);
      continue;
    }
    // Splits at the first "=", so a value may hold more of them: "--prefix=/a=b" gives the prefix
    // "/a=b".
    const std::size_t equals = arg.find('=');
    const std::string name =
        arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const KnownOption* known = find_option(name, use);
    if (known == nullptr) usage_error("unknown option " + quoted("--" + name));
    // A flag never takes the following word, so in `--wait svc` the word svc starts COMMAND.
    if (!known->takes_value) {
      raw.values.emplace_back(name, equals == std::string::npos ? "true" : arg.substr(equals + 1));
    } else if (equals != std::string::npos) {
      raw.values.emplace_back(name, arg.substr(equals + 1));
    } else if (i + 1 < args.size()) {
      // The next word is the value whatever it looks like: `--ttl --wait` gives the TTL "--wait",
      // which parse_duration() then refuses.
      raw.values.emplace_back(name, args[++i]);
    } else {
      usage_error("--" + name + " needs a value");
    }
  }
  // `i` stands at the first word not yet read: COMMAND's first word, the one after "--", or the
  // end, when there is nothing to copy. For the fleet command this appends to the words already
  // gathered.
  command.insert(command.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return raw;
}

// Where etcd is and who this is, with the prefix and the range: what the
// lease and the fleet command share.
void parse_connection(const RawValues& raw, LeaseOptions& options) {
  EtcdConfig& etcd = options.etcd;
  etcd.cacert = raw.get("cacert", "");
  etcd.cert = raw.get("cert", "");
  etcd.key = raw.get("key", "");
  if (etcd.cert.empty() != etcd.key.empty()) usage_error("--cert and --key go together");
  // Looking at the certificate is enough, since the check above has made sure that a key comes
  // only with one.
  const bool tls = !etcd.cacert.empty() || !etcd.cert.empty();
  etcd.endpoints = parse_endpoints(raw.get("endpoints", "http://127.0.0.1:2379"), tls);
  etcd.user = raw.get("user", "");
  if (raw.has("user") && etcd.user.empty()) usage_error("--user needs a name");
  if (etcd.user.find(':') != std::string::npos) {
    usage_error(
        "--user takes a name only: the password comes from --password-file or "
        "--password-env, never from the command line");
  }
  options.password_file = raw.get("password-file", "");
  options.password_env = raw.get("password-env", "");
  // The two are equal when both sources are given and when neither is; read_password() relies on
  // there being exactly one.
  if (!etcd.user.empty() && options.password_file.empty() == options.password_env.empty()) {
    usage_error("--user needs exactly one of --password-file and --password-env");
  }
  // A password without a user would be silently ignored.
  for (const char* option : {"password-file", "password-env"}) {
    if (etcd.user.empty() && raw.has(option)) {
      usage_error("--" + std::string(option) + " goes with --user");
    }
  }

  LeasePlan& plan = options.plan;
  // Trailing slashes go, so that "/tickmint/" and "/tickmint" lead to the same keys; "/" alone
  // leaves nothing and is refused.
  plan.prefix = raw.get("prefix", plan.prefix);
  while (!plan.prefix.empty() && plan.prefix.back() == '/') plan.prefix.pop_back();
  if (plan.prefix.empty()) usage_error("--prefix needs at least one character besides /");
  if (raw.has("layout")) {
    // The library's own rules, before anything depends on the layout.
    const std::string text = raw.get("layout", "");
    // read_layout() gives a layout or nothing; the reason for a refusal comes from parsing the
    // same text again with the library's parser.
    const std::optional<IdLayout> layout = read_layout(text);
    if (!layout) usage_error("--layout " + tickmint_cli::parse_layout(text).error);
    plan.layout = *layout;
  }
  // Once a range is in the plan, one that was typed looks like the default, so the difference is
  // kept here.
  options.workers_given = raw.has("workers");
  // The fallback is worked out from the layout just settled, so it replaces the plan's own 0-63
  // when the layout holds another number of ids.
  parse_workers(raw.get("workers", whole_range(plan.layout)), plan);
  if (raw.has("timeout")) plan.timeout = parse_duration("timeout", raw.get("timeout", ""));
}

// What the wrapper tells operators, and the fixed worker id.
void parse_operations(const RawValues& raw, LeaseOptions& options) {
  options.quiet = parse_flag("quiet", raw.get("quiet", "false"));
  options.allow_no_namespace =
      parse_flag("allow-no-pid-namespace", raw.get("allow-no-pid-namespace", "false"));
  options.metrics_file = raw.get("metrics-file", "");
  if (raw.has("metrics-file") && options.metrics_file.empty()) {
    usage_error("--metrics-file needs a path");
  }
  // Must run after parse_connection(), which has set the layout and filled in the whole range that
  // is now narrowed to one id. has() counts variables too, so TICKMINT_LEASE_WORKERS beside
  // --worker-id is refused as well.
  if (raw.has("worker-id")) {
    const std::string text = raw.get("worker-id", "");
    if (raw.has("workers")) usage_error("give --worker-id or --workers, not both");
    options.plan.first_worker = options.plan.last_worker =
        parse_one_worker("--worker-id", text, options.plan.layout);
  }
}

// The table of statuses as the help texts list them: the status, then its
// meaning wrapped within 79 columns.
template <std::size_t N>
std::string status_list(const StatusMeaning (&statuses)[N]) {
  constexpr std::size_t kIndent = 7;
  constexpr std::size_t kWidth = 79;
  std::string list;
  for (const StatusMeaning& entry : statuses) {
    std::string line = "  " + std::to_string(entry.status);
    // Pads the status to the column where the meanings start: "  122" is five characters and gets
    // two blanks.
    line.resize(kIndent, ' ');
    std::istringstream words(entry.meaning);
    std::size_t used = kIndent;
    bool first = true;
    for (std::string word; words >> word; first = false) {
      // A word that ends exactly in column 79 still fits: at 70 used, one of 8 letters stays and
      // one of 9 moves down. Without the test of `first`, a word too wide for any line would leave
      // an empty line before it.
      if (!first && used + 1 + word.size() > kWidth) {
        list += line + "\n";
        line = std::string(kIndent, ' ');
        used = kIndent;
        // The word that starts the new line gets no blank before it; the loop's step then clears
        // the flag again.
        first = true;
      }
      line += (first ? "" : " ") + word;
      used += (first ? 0 : 1) + word.size();
    }
    list += line + "\n";
  }
  return list;
}

}  // namespace

LeaseOptions parse_lease_options(const std::vector<std::string>& args, const EnvLookup& env) {
  LeaseOptions options;
  const RawValues raw = collect(args, env, options.command);
  options.help = parse_flag("help", raw.get("help", "false"));
  // Leaves before the values are checked, so `--help` works without a COMMAND and beside a bad
  // TTL. An unknown option has already been refused in collect().
  if (options.help) return options;

  parse_connection(raw, options);
  parse_operations(raw, options);
  LeasePlan& plan = options.plan;
  const Millis ttl = parse_duration("ttl", raw.get("ttl", "10s"));
  // etcd grants leases in whole seconds: "2000ms" passes as 2, "1500ms" does not.
  if (ttl.count() % 1000 != 0) usage_error("--ttl takes whole seconds");
  plan.ttl_seconds = ttl.count() / 1000;
  if (plan.ttl_seconds < kMinTtlSeconds) {
    usage_error("--ttl must be at least " + std::to_string(kMinTtlSeconds) + "s, not " +
                quoted(raw.get("ttl", "")));
  }
  if (plan.ttl_seconds > kMaxTtlSeconds) {
    usage_error("--ttl must be at most " + std::to_string(kMaxTtlSeconds) + "s, not " +
                quoted(raw.get("ttl", "")));
  }
  plan.wait = parse_flag("wait", raw.get("wait", "false"));
  if (raw.has("grace")) plan.grace = parse_duration("grace", raw.get("grace", ""));
  if (plan.grace < kShortestGrace) {
    usage_error("--grace must be at least " + std::to_string(kShortestGrace.count()) + "ms, not " +
                quoted(raw.get("grace", "")));
  }
  if (raw.has("max-skew")) plan.max_skew = parse_duration("max-skew", raw.get("max-skew", ""));
  // Built only now, because it copies the TTL and the grace out of the plan; a later change to the
  // plan would not reach it.
  const Timing timing = plan.timing();
  // For a TTL of 2s and a grace of 1.2s, with the margin of 200 ms that the help text gives,
  // fencing comes 2000 - 1200 - 200 = 600 ms after a renewal, before the next one is due at 666
  // ms.
  if (!timing.leaves_room_to_renew()) {
    usage_error("--grace " + std::to_string(plan.grace.count()) + "ms leaves no time to renew a " +
                std::to_string(plan.ttl_seconds) + "s lease: give a shorter grace or a longer TTL");
  }
  // Catches what the check above lets through: a TTL of 3s with the default grace fences after
  // 3000 - 1000 - 300 = 1700 ms and renews at 1000 ms, so only 700 ms are left for a stall. With
  // 10s it is 8000 - 3333 = 4667 ms.
  if (timing.longest_stall() < kShortestElection) {
    usage_error("--ttl " + std::to_string(plan.ttl_seconds) + "s with --grace " +
                std::to_string(plan.grace.count()) + "ms survives an etcd stall of " +
                std::to_string(timing.longest_stall().count()) +
                " ms only, less than any leader election (at least " +
                std::to_string(kShortestElection.count()) +
                " ms): give a longer TTL or a shorter grace");
  }
  // Checked last, so a mistake in an option is reported before the missing COMMAND.
  if (options.command.empty()) {
    usage_error("missing COMMAND (usage: tickmint lease [options] -- COMMAND [ARGS...])");
  }
  return options;
}

// An empty path means the option was not given. The password file is not among these;
// read_password() reports on it when it reads it.
void check_files(const LeaseOptions& options) {
  const std::pair<const char*, const std::string*> files[] = {
      {"--cacert", &options.etcd.cacert},
      {"--cert", &options.etcd.cert},
      {"--key", &options.etcd.key},
  };
  for (const auto& [option, file] : files) {
    if (!file->empty()) {
      if (const int error = readable_file_error(*file); error != 0) {
        usage_error(std::string("cannot read ") + option + " " + quoted(*file) + ": " +
                    std::strerror(error));
      }
    }
  }
}

// `words` receives the action and its arguments, which may stand before, between or after the
// options.
FleetOptions parse_fleet_options(const std::vector<std::string>& args, const EnvLookup& env) {
  FleetOptions options;
  std::vector<std::string> words;
  const RawValues raw = collect(args, env, words, kFleet);
  options.common.help = parse_flag("help", raw.get("help", "false"));
  if (options.common.help) return options;
  parse_connection(raw, options.common);
  options.json = parse_flag("json", raw.get("json", "false"));
  if (words.empty()) usage_error("missing ACTION (usage: tickmint fleet status|release ...)");
  options.action = words[0];
  // The variable TICKMINT_LEASE_TIMEOUT is not read for this command, so has() is true only when
  // --timeout was typed; otherwise the listing's shorter default replaces the plan's 60 s, which
  // `release` keeps.
  if (options.action == "status") {
    if (words.size() > 1) usage_error("status takes no arguments, not " + quoted(words[1]));
    // The listing waits for nothing but etcd's answers.
    if (!raw.has("timeout")) options.common.plan.timeout = kStatusTimeout;
  } else if (options.action == "release") {
    if (words.size() != 2) usage_error("release takes one worker id (tickmint fleet release ID)");
    if (options.json) usage_error("--json goes with status");
    // The limit is that of --layout, or of the default layout: nothing has been read from etcd at
    // this point.
    options.worker = parse_one_worker("release", words[1], options.common.plan.layout);
  } else {
    usage_error("unknown action " + quoted(options.action) + " (status or release)");
  }
  return options;
}

// Relies on parse_connection(): with a user set, exactly one of the two sources is given, so an
// empty password_env means that there is a file path.
void read_password(LeaseOptions& options, const EnvLookup& env) {
  if (options.etcd.user.empty()) return;
  std::string password;
  if (!options.password_env.empty()) {
    const char* value = env(options.password_env.c_str());
    if (value == nullptr) {
      usage_error("--password-env names " + quoted(options.password_env) + ", which is not set");
    }
    password = value;
  } else {
    // Only the folder case ends here, since opening a folder for reading can succeed; a file that
    // is missing or may not be read shows when the stream fails to open.
    if (const int error = readable_file_error(options.password_file); error == EISDIR) {
      usage_error("cannot read --password-file " + quoted(options.password_file) + ": " +
                  std::strerror(error));
    }
    std::ifstream file(options.password_file, std::ios::binary);
    std::stringstream content;
    // With an empty file this sets the fail bit of `content`, not of `file`, so the next check
    // passes and the empty password is reported further down.
    content << file.rdbuf();
    if (!file) usage_error("cannot read --password-file " + quoted(options.password_file));
    password = content.str();
    // Text files usually end in a line break that is no part of the password: "abc\r\n" becomes
    // "abc". Other blanks stay, and a password from a variable is taken as it is.
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
      password.pop_back();
    }
  }
  if (password.empty()) {
    usage_error("the password for --user " + quoted(options.etcd.user) + " is empty");
  }
  options.etcd.password = std::move(password);
}

// Built from the table that collect() reads, so the list given out cannot differ from the options
// accepted. A missing variable shows as empty text, not as null.
std::vector<OptionSpec> option_table() {
  std::vector<OptionSpec> table;
  for (const KnownOption& known : kOptions) {
    table.push_back({known.name, known.env == nullptr ? "" : known.env, known.takes_value,
                     (known.use & kLease) != 0, (known.use & kFleet) != 0});
  }
  return table;
}

// Static, because the returned pointer must stay valid after the call; the text is put together
// once, at the first call. The exit statuses come from kLeaseStatuses, so they follow that table,
// while the defaults and limits in the text have to be kept in step by hand.
const char* lease_usage() {
  static const std::string text = R"(Usage: tickmint lease [options] -- COMMAND [ARGS...]

Claims a free worker id in etcd, runs COMMAND with TICKMINT_WORKER_ID set to
it, keeps the claim alive while COMMAND runs and gives it back when COMMAND
ends. Exits with COMMAND's status (128+N when signal N ended it). Whatever
COMMAND starts, also in a new session, is killed when COMMAND ends, when the
claim cannot be kept, and when the wrapper dies, even by SIGKILL.

Options (each also read from the environment variable shown):
  --endpoints URL[,URL...]  etcd client URLs (scheme, host, port; no blanks), tried
                            in turn (TICKMINT_LEASE_ENDPOINTS, default http://127.0.0.1:2379)
  --cacert FILE             CA bundle for the servers' certificates (TICKMINT_LEASE_CACERT)
  --cert FILE, --key FILE   client certificate and key (TICKMINT_LEASE_CERT, TICKMINT_LEASE_KEY)
  --user NAME               etcd user (TICKMINT_LEASE_USER); its password comes from
  --password-file FILE      a file (TICKMINT_LEASE_PASSWORD_FILE), or
  --password-env VAR        the environment variable VAR, which COMMAND's
                            environment then lacks (TICKMINT_LEASE_PASSWORD_ENV)
  --prefix KEY              where the keys live (TICKMINT_LEASE_PREFIX, default /tickmint)
  --ttl SECONDS             lease TTL, 2s to 3600s (TICKMINT_LEASE_TTL, default 10s)
  --workers A-B             worker ids to claim from (TICKMINT_LEASE_WORKERS, default
                            every id of the layout: 0-63 for 6+6)
  --layout W+S              the ids' bit layout, W worker-id bits and S sequence bits,
                            the same for every wrapper under the prefix; COMMAND's
                            generators take it from the lease (TICKMINT_LEASE_LAYOUT,
                            default 6+6)
  --wait                    wait for a free id, and for etcd when it cannot be
                            reached (TICKMINT_LEASE_WAIT=true or false)
  --timeout DURATION        how long --wait waits, etcd's calls included
                            (TICKMINT_LEASE_TIMEOUT, default 60s)
  --grace DURATION          SIGTERM to SIGKILL when fencing, at least 100ms
                            (TICKMINT_LEASE_GRACE, default 1s)
  --max-skew DURATION       how long to wait for this clock to pass the previous
                            holder's mark, and how far this clock may differ from
                            etcd's at claim and at each renewal before the wrapper
                            refuses (122) or fences (TICKMINT_LEASE_MAX_SKEW, default 5s)
  --worker-id N             claim exactly N (TICKMINT_LEASE_WORKER_ID); not with --workers
  --quiet                   no log lines for the claim, the release and a clean exit
                            (TICKMINT_LEASE_QUIET=true)
  --metrics-file PATH       write Prometheus metrics to PATH at each renewal
                            (TICKMINT_LEASE_METRICS_FILE)
  --allow-no-pid-namespace  run COMMAND without a PID namespace of its own where
                            none can be made, instead of exiting with 115
                            (TICKMINT_LEASE_ALLOW_NO_PID_NAMESPACE=true)
  -h, --help                print this text
Durations: 10s, 1.5s, 500ms, 2m; a bare number is seconds.

The longest etcd stall a holder survives is TTL - grace - margin - TTL/3,
where the margin is TTL/10, at least 200ms: 4.67s with the defaults. A TTL
and grace that survive less than 1s (no leader election is shorter) are
refused; leader elections took 1.0 to 2.5s on a three-member cluster with
etcd's default timings, so keep 3s or more.

Log lines on standard error: the claim, renewals that start failing, fencing,
a release request, the release and the exit. `tickmint fleet release ID` asks
the holder of ID to stop COMMAND (as fencing does) and give the id back.

Exit statuses of the wrapper's own failures:
)" + status_list(kLeaseStatuses);
  return text.c_str();
}

// Its storage is static for the same reason as in lease_usage(), with the statuses of
// kFleetStatuses at the end. The 5s and 60s named here repeat kStatusTimeout and the default of
// LeasePlan::timeout.
const char* fleet_usage() {
  static const std::string text =
      R"(Usage: tickmint fleet status [--json] [--timeout DURATION] [options]
       tickmint fleet release ID [--timeout DURATION] [options]

status   first counts the held, cooling and free ids and names the prefix's
         layout, then lists every worker id of the range in order: free,
         held, or cooling (free, but its mark is still ahead of this clock,
         so a new holder waits), with the holder's host, pid, command line,
         start time, the lease's time left and the mark as a UTC time; then
         the count of free ids.
         --json prints one JSON array with an object per worker id.
         --timeout (default 5s) bounds the whole listing.
release  asks the holder of ID to stop its COMMAND (SIGTERM, --grace, SIGKILL),
         write its mark and give the id back, and waits until the id is free.
         It never frees an id itself: at --timeout (default 60s) it exits with
         121 and the request stays until the holder acts on it or its lease ends.

Options, as for tickmint lease (and the same TICKMINT_LEASE_* variables):
  --endpoints, --cacert, --cert, --key, --user, --password-file,
  --password-env, --prefix, --workers (the range status lists; default every id
  of the layout recorded under the prefix), --layout (the layout of the ids
  that --workers and release take, default 6+6)

Exit statuses:
)" + status_list(kFleetStatuses);
  return text.c_str();
}

}  // namespace tickmint::lease
