// The command line and environment of `tickmint lease`.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lease_options.h"
#include "lease_status.h"

namespace tickmint::lease {
namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// Feeds argument lists and a map standing in for the environment to parse_lease_options and
// parse_fleet_options, then checks the resulting options or the status and text of the LeaseExit
// thrown. The password and certificate tests go one step further and pass the parsed options on to
// read_password or check_files, which look at real files in the test's temporary folder. The
// function that lookup returns holds the map by reference and hands out pointers into its strings,
// so the map must be a named object that outlives it and stays unchanged meanwhile.
EnvLookup lookup(const Env& env) {
  return [&env](const char* name) -> const char* {
    // An absent name gives null and a name set to "" gives a pointer to an empty string. The
    // password test relies on the difference: one is reported as not set, the other as an empty
    // password.
    const auto found = env.find(name);
    return found == env.end() ? nullptr : found->second.c_str();
  };
}

// Everything after `--` belongs to COMMAND, even words that look like options.
TEST(LeaseOptions, DefaultsAndTheCommandAfterTheDashes) {
  const Env env;
  const LeaseOptions options = parse_lease_options({"--", "svc", "--ttl", "1"}, lookup(env));
  EXPECT_EQ(options.command, (Args{"svc", "--ttl", "1"}));
  EXPECT_EQ(options.etcd.endpoints, (Args{"http://127.0.0.1:2379"}));
  EXPECT_EQ(options.plan.prefix, "/tickmint");
  // Still the default: the `--ttl 1` behind the dashes is COMMAND's own. Read as an option it
  // would have been refused, since the minimum is 2s.
  EXPECT_EQ(options.plan.ttl_seconds, 10);
  EXPECT_EQ(options.plan.first_worker, 0);
  // The upper end follows from the default layout checked below: 6 worker id bits give 2^6 - 1 =
  // 63.
  EXPECT_EQ(options.plan.last_worker, 63);
  EXPECT_FALSE(options.plan.wait);
  EXPECT_EQ(options.plan.grace, Millis(1000));
  EXPECT_EQ(options.plan.max_skew, Millis(5000));
  EXPECT_EQ(options.plan.layout, (IdLayout{6, 6}));
}

// Catches a range still bounded by 63 (or by 2 digits) under a wider
// layout, a default range that ignores the layout, and a layout that the
// library would refuse getting as far as a claim.
TEST(LeaseOptions, TheLayoutBoundsTheWorkerIdsAndIsTheLibrarysToAccept) {
  const Env env;
  const Env env_only = {{"TICKMINT_LEASE_LAYOUT", "10+12"}};
  // The same layout comes once from the command line and once from the variable, and both must
  // give the same plan. With 10 worker id bits the default range ends at 2^10 - 1 = 1023.
  for (const LeaseOptions& options : {parse_lease_options({"--layout", "10+12", "x"}, lookup(env)),
                                      parse_lease_options({"x"}, lookup(env_only))}) {
    EXPECT_EQ(options.plan.layout, (IdLayout{10, 12}));
    EXPECT_EQ(options.plan.first_worker, 0);
    EXPECT_EQ(options.plan.last_worker, 1023);
    // The range differs from the usual 0-63 here, but through the layout: the flag stays false
    // because no --workers was given.
    EXPECT_FALSE(options.workers_given);
  }
  // The last id is 2^W - 1 when no range is given: 12+10 ends at 4095. The rows 19+3 and 1+21 sit
  // at the two ends of what is accepted, with 3 and 21 sequence bits and the full 22 bits
  // together. The two rows with explicit ids use 1023 itself, the highest id that 10 bits allow.
  const struct {
    Args args;
    int first;
    int last;
  } ranges[] = {
      {{"--layout=12+10", "x"}, 0, 4095},
      {{"--layout", "10+12", "--workers", "1000-1023", "x"}, 1000, 1023},
      {{"--layout", "10+12", "--worker-id", "1023", "x"}, 1023, 1023},
      {{"--layout", "19+3", "x"}, 0, 524287},
      {{"--layout", "1+21", "x"}, 0, 1},
      {{"--layout", "6+6", "x"}, 0, 63},
  };
  for (const auto& c : ranges) {
    const LeaseOptions options = parse_lease_options(c.args, lookup(env));
    EXPECT_EQ(options.plan.first_worker, c.first) << c.args[1];
    EXPECT_EQ(options.plan.last_worker, c.last) << c.args[1];
  }
  // Refusals at different depths. `10` and the empty text are not W+S at all. 10+13 has the right
  // form but needs 23 bits, 0+12 leaves no worker id bit and 4+2 has too few sequence bits. 0-1024
  // and 1024 are one past the end of a valid layout. 0-99999999 is turned down as malformed, not
  // as out of bounds, so it gets another message than 0-1024 does.
  const struct {
    Args args;
    std::string message;
  } refused[] = {
      {{"--layout", "10+12", "--workers", "0-1024", "x"},
       "--workers must lie within 0-1023, not '0-1024'"},
      {{"--layout", "10+12", "--worker-id", "1024", "x"},
       "--worker-id takes one worker id within 0-1023, not '1024'"},
      {{"--layout", "10+13", "x"},
       "--layout '10+13' is not a layout the library accepts (1 or more worker id bits, 3 to 21 "
       "sequence bits, 22 at most together)"},
      {{"--layout", "0+12", "x"},
       "--layout '0+12' is not a layout the library accepts (1 or more worker id bits, 3 to 21 "
       "sequence bits, 22 at most together)"},
      {{"--layout", "4+2", "x"},
       "--layout '4+2' is not a layout the library accepts (1 or more worker id bits, 3 to 21 "
       "sequence bits, 22 at most together)"},
      {{"--layout", "10", "x"}, "--layout '10' is not W+S, such as 6+6"},
      {{"--layout", "", "x"}, "--layout '' is not W+S, such as 6+6"},
      {{"--workers", "0-99999999", "x"},
       "--workers takes a range such as 0-63 or one id, not '0-99999999'"},
  };
  for (const auto& c : refused) {
    try {
      parse_lease_options(c.args, lookup(env));
      // Reached only when the parser threw nothing. It does not stop the test, so the remaining
      // rows still run; an exception of another type would leave the loop and fail the test.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const LeaseExit& exit) {
      EXPECT_EQ(exit.status(), kUsage);
      EXPECT_EQ(exit.what(), c.message);
    }
  }
  // The fleet command takes ids of the layout it is given, and knows
  // whether --workers narrowed the range.
  const FleetOptions release =
      parse_fleet_options({"release", "1000", "--layout", "10+12"}, lookup(env));
  // The id stands before --layout on the command line, so it can be judged only once the layout is
  // known. Under the default 6+6, 1000 would be out of range.
  EXPECT_EQ(release.worker, 1000);
  EXPECT_FALSE(release.common.workers_given);
  EXPECT_TRUE(
      parse_fleet_options({"status", "--workers", "0-7"}, lookup(env)).common.workers_given);
}

TEST(LeaseOptions, ReadsEveryOptionFromTheCommandLineOrTheEnvironment) {
  // Mixes the two ways to give a value, `--name=value` and `--name value`, and the bare flag
  // --wait. The values are chosen to need normalising: an endpoint without a scheme, one with an
  // upper-case scheme and a trailing slash, and a prefix with a trailing slash.
  const Args args = {"--endpoints=10.0.0.1:2379,HTTPS://b:2379/",
                     "--cacert",
                     "ca.pem",
                     "--prefix",
                     "/fleet/",
                     "--ttl",
                     "3s",
                     "--workers",
                     "4-9",
                     "--wait",
                     "--timeout",
                     "1.5s",
                     "--grace",
                     "250ms",
                     "--max-skew",
                     "2",
                     "run"};
  const Env env;
  // The same settings as the arguments above. A variable has no bare form, so the flag is spelled
  // out as "true" here.
  const Env env_only = {{"TICKMINT_LEASE_ENDPOINTS", "10.0.0.1:2379,HTTPS://b:2379/"},
                        {"TICKMINT_LEASE_CACERT", "ca.pem"},
                        {"TICKMINT_LEASE_PREFIX", "/fleet/"},
                        {"TICKMINT_LEASE_TTL", "3s"},
                        {"TICKMINT_LEASE_WORKERS", "4-9"},
                        {"TICKMINT_LEASE_WAIT", "true"},
                        {"TICKMINT_LEASE_TIMEOUT", "1.5s"},
                        {"TICKMINT_LEASE_GRACE", "250ms"},
                        {"TICKMINT_LEASE_MAX_SKEW", "2"}};
  // The second call passes nothing but the command, so each value checked below must have come
  // from the map.
  for (const LeaseOptions& options : {parse_lease_options(args, lookup(env)),
                                      parse_lease_options({"--", "run"}, lookup(env_only))}) {
    EXPECT_EQ(options.etcd.endpoints, (Args{"https://10.0.0.1:2379", "https://b:2379"}));
    EXPECT_EQ(options.etcd.cacert, "ca.pem");
    EXPECT_EQ(options.plan.prefix, "/fleet");
    // The TTL is kept in whole seconds, the other durations in milliseconds: 1.5s becomes 1500 and
    // 250ms stays 250. A number without a unit counts as seconds, so the skew of "2" becomes 2000.
    EXPECT_EQ(options.plan.ttl_seconds, 3);
    EXPECT_EQ(options.plan.first_worker, 4);
    EXPECT_EQ(options.plan.last_worker, 9);
    EXPECT_TRUE(options.plan.wait);
    EXPECT_EQ(options.plan.timeout, Millis(1500));
    EXPECT_EQ(options.plan.grace, Millis(250));
    EXPECT_EQ(options.plan.max_skew, Millis(2000));
    EXPECT_EQ(options.command, Args{"run"});
  }
}

TEST(LeaseOptions, TheCommandLineWinsOverTheEnvironment) {
  const Env env = {{"TICKMINT_LEASE_WORKERS", "1-2"}, {"TICKMINT_LEASE_WAIT", "true"}};
  // Both options are set in both places with different values. `--wait=false` is needed to switch
  // off what the variable switched on, and a single id is a range of one, so 7 replaces both ends
  // of 1-2.
  const LeaseOptions options =
      parse_lease_options({"--workers", "7", "--wait=false", "--", "x"}, lookup(env));
  EXPECT_EQ(options.plan.first_worker, 7);
  EXPECT_EQ(options.plan.last_worker, 7);
  EXPECT_FALSE(options.plan.wait);
}

TEST(LeaseOptions, RejectsBadInputWithOneMessageNamingIt) {
  const std::string kBadEndpoint =
      "--endpoints takes http:// or https:// URLs of a host and a port, such as "
      "http://10.0.0.5:2379, not ";
  // Most rows end in a command, so that the complaint is about the option and not a missing
  // COMMAND. Some values are fine alone and fail together: --ttl 3 passes its minimum but not with
  // the default grace of 1000 ms. The 700 ms in that message fits the supervisor test, where a 3s
  // TTL and a 500 ms grace put SIGTERM at 2200 ms: with 1000 ms it falls at 1700 ms, and 1000 ms
  // go by before the next renewal. Ports and ids are tried one past their limit (65536, 64).
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{
           "--",
       },
       "missing COMMAND (usage: tickmint lease [options] -- COMMAND [ARGS...])"},
      {{}, "missing COMMAND (usage: tickmint lease [options] -- COMMAND [ARGS...])"},
      {{"--workers", "", "x"}, "--workers is empty: give a range such as 0-63"},
      {{"--workers", "9-3", "x"}, "--workers '9-3' is an empty range"},
      {{"--workers", "0-64", "x"}, "--workers must lie within 0-63, not '0-64'"},
      {{"--workers", "a", "x"}, "--workers takes a range such as 0-63 or one id, not 'a'"},
      {{"--ttl", "1", "x"}, "--ttl must be at least 2s, not '1'"},
      {{"--ttl", "100000000", "x"}, "--ttl must be at most 3600s, not '100000000'"},
      {{"--grace", "0", "x"}, "--grace must be at least 100ms, not '0'"},
      {{"--ttl", "3", "x"},
       "--ttl 3s with --grace 1000ms survives an etcd stall of 700 ms only, less than any leader "
       "election (at least 1000 ms): give a longer TTL or a shorter grace"},
      {{"--ttl", "2.5", "x"}, "--ttl takes whole seconds"},
      {{"--ttl", "ten", "x"}, "--ttl takes a duration such as 10s or 500ms, not 'ten'"},
      {{"--grace", "-1s", "x"}, "--grace takes a duration such as 10s or 500ms, not '-1s'"},
      {{"--ttl", "2", "--grace", "2s", "x"},
       "--grace 2000ms leaves no time to renew a 2s lease: give a shorter grace or a longer TTL"},
      {{"--user", "svc:secret", "x"},
       "--user takes a name only: the password comes from --password-file or --password-env, "
       "never from the command line"},
      {{"--user", "svc", "x"}, "--user needs exactly one of --password-file and --password-env"},
      {{"--cert", "c.pem", "x"}, "--cert and --key go together"},
      {{"--endpoints", "ftp://h", "x"}, kBadEndpoint + "'ftp://h'"},
      {{"--endpoints", "not a url", "x"}, kBadEndpoint + "'not a url'"},
      {{"--endpoints", "http://", "x"}, kBadEndpoint + "'http://'"},
      {{"--endpoints", "http://h:2379/v3/kv", "x"}, kBadEndpoint + "'http://h:2379/v3/kv'"},
      {{"--endpoints", "http://user:pw@h:2379", "x"}, kBadEndpoint + "'http://user:pw@h:2379'"},
      {{"--endpoints", "h:2379?x", "x"}, kBadEndpoint + "'h:2379?x'"},
      {{"--endpoints", "h:", "x"}, kBadEndpoint + "'h:'"},
      {{"--endpoints", "h:65536", "x"}, kBadEndpoint + "'h:65536'"},
      {{"--endpoints", "[::1:2379", "x"}, kBadEndpoint + "'[::1:2379'"},
      {{"--endpoints", ",", "x"}, "--endpoints is empty"},
      {{"--prefix", "/", "x"}, "--prefix needs at least one character besides /"},
      {{"--wait=maybe", "x"}, "--wait takes true or false, not 'maybe'"},
      {{"--wait=yes", "x"}, "--wait takes true or false, not 'yes'"},
      {{"--wait=1", "x"}, "--wait takes true or false, not '1'"},
      {{"--frobnicate", "x"}, "unknown option '--frobnicate'"},
      // Text echoed from the command line cannot start a line of its own.
      {{"--workers", "1\ntickmint lease: forged", "x"},
       "--workers takes a range such as 0-63 or one id, not '1\\x0atickmint lease: forged'"},
      {{"--frob\rx", "x"}, "unknown option '--frob\\x0dx'"},
      {{"--ttl"}, "--ttl needs a value"},
      {{"--worker-id", "64", "x"}, "--worker-id takes one worker id within 0-63, not '64'"},
      {{"--worker-id", "1-2", "x"}, "--worker-id takes one worker id within 0-63, not '1-2'"},
      {{"--worker-id", "3", "--workers", "0-7", "x"}, "give --worker-id or --workers, not both"},
      {{"--metrics-file=", "x"}, "--metrics-file needs a path"},
      {{"--json", "x"}, "unknown option '--json'"},
      // A word before "--" is no COMMAND: a flag takes no separate value.
      {{"--quiet", "yes", "--", "true"},
       "'yes' comes before '--': COMMAND goes after it, and --quiet and --wait take no "
       "separate value (--wait=false)"},
      {{"--user", "", "--password-env", "PW", "x"}, "--user needs a name"},
      {{"--password-file", "pw", "x"}, "--password-file goes with --user"},
      {{"--password-env", "PW", "x"}, "--password-env goes with --user"},
      // A blank is no part of a URL, nor a separator.
      {{"--endpoints", " http://h:2379", "x"}, kBadEndpoint + "' http://h:2379'"},
      {{"--endpoints", "http://a:2379, http://b:2379", "x"}, kBadEndpoint + "' http://b:2379'"},
      {{"--endpoints", "http://a:2379\t", "x"}, kBadEndpoint + "'http://a:2379\\x09'"},
  };
  const Env env;
  for (const auto& c : cases) {
    try {
      parse_lease_options(c.args, lookup(env));
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const LeaseExit& exit) {
      EXPECT_EQ(exit.status(), kUsage);
      // Compares the whole text, so a change of wording in the parser has to be made in this table
      // too. Control characters are expected as visible escapes: a newline arrives as the four
      // characters \x0a.
      EXPECT_EQ(exit.what(), c.message);
    }
  }
}

TEST(LeaseOptions, TheEnvironmentTakesTheFlagValuesTheMessageNames) {
  // Common spellings of true that the flag itself refuses: the variable must be no more lenient
  // than --wait=VALUE.
  for (const char* value : {"yes", "1", "on"}) {
    const Env env = {{"TICKMINT_LEASE_WAIT", value}};
    try {
      parse_lease_options({"x"}, lookup(env));
      ADD_FAILURE() << "accepted TICKMINT_LEASE_WAIT=" << value;
    } catch (const LeaseExit& exit) {
      EXPECT_EQ(exit.status(), kUsage);
      // The message names the option, not the variable, although the value came from the
      // environment.
      EXPECT_EQ(exit.what(), "--wait takes true or false, not '" + std::string(value) + "'");
    }
  }
}

TEST(LeaseOptions, ACertificateOrKeyThatCannotBeReadIsAUsageError) {
  // TempDir ends in a path separator, so the file name can be appended directly.
  const std::string present = ::testing::TempDir() + "lease_ca.pem";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // anything reads it. Its content is no certificate: these checks ask whether the file can be
  // read, not what it holds.
  std::ofstream(present) << "not checked here\n";
  const std::string missing = present + ".missing";
  const std::string folder = ::testing::TempDir();
  const Env env;
  // Each row has one bad path and readable files for the rest, so the expected message does not
  // depend on the order in which the files are checked. --cert and --key appear together because
  // the parser refuses one without the other. The folder rows matter because on Linux a directory
  // can be opened for reading and fails only at the read.
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"--cacert", missing, "x"},
       "cannot read --cacert '" + missing + "': No such file or directory"},
      {{"--cacert", present, "--cert", missing, "--key", present, "x"},
       "cannot read --cert '" + missing + "': No such file or directory"},
      {{"--cacert", present, "--cert", present, "--key", missing, "x"},
       "cannot read --key '" + missing + "': No such file or directory"},
      // A folder is no bundle, over http (where it was never read) as over https.
      {{"--cacert", folder, "--endpoints", "http://h:2379", "x"},
       "cannot read --cacert '" + folder + "': Is a directory"},
      {{"--cacert", present, "--cert", folder, "--key", present, "x"},
       "cannot read --cert '" + folder + "': Is a directory"},
  };
  for (const auto& c : cases) {
    try {
      check_files(parse_lease_options(c.args, lookup(env)));
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const LeaseExit& exit) {
      EXPECT_EQ(exit.status(), kUsage);
      EXPECT_EQ(exit.what(), c.message);
    }
  }
  // The counterpart of the refusals: a readable bundle passes, with no client certificate or key.
  EXPECT_NO_THROW(check_files(parse_lease_options({"--cacert", present, "x"}, lookup(env))));
  std::remove(present.c_str());
}

TEST(LeaseOptions, ReadsThePasswordFromAFileOrANamedVariableAndNeverShowsIt) {
  const std::string path = ::testing::TempDir() + "lease_password";
  // The final newline, which editors and echo usually add, must not become part of the password:
  // "s3cret" is expected below.
  std::ofstream(path) << "s3cret\n";
  const Env env = {{"ETCD_PW", "fromenv"}};
  LeaseOptions from_file =
      parse_lease_options({"--user", "svc", "--password-file", path, "x"}, lookup(env));
  // Fills in the password in the options it is given, which is why these are not const. Parsing
  // has only recorded where the password is to come from.
  read_password(from_file, lookup(env));
  EXPECT_EQ(from_file.etcd.password, "s3cret");
  LeaseOptions from_env =
      parse_lease_options({"--user", "svc", "--password-env", "ETCD_PW", "x"}, lookup(env));
  read_password(from_env, lookup(env));
  EXPECT_EQ(from_env.etcd.password, "fromenv");

  // Set but empty, to tell this case from the unset NOPE in the table.
  const Env empty_password = {{"ETCD_PW", ""}};
  const struct {
    Args args;
    // Each row picks its own environment by pointer; both maps live until the end of the test.
    const Env* env;
    std::string message;
  } failures[] = {
      {{"--user", "svc", "--password-env", "NOPE", "x"},
       &env,
       "--password-env names 'NOPE', which is not set"},
      {{"--user", "svc", "--password-file", path + ".missing", "x"},
       &env,
       "cannot read --password-file '" + path + ".missing'"},
      {{"--user", "svc", "--password-env", "ETCD_PW", "x"},
       &empty_password,
       "the password for --user 'svc' is empty"},
      {{"--user", "svc", "--password-file", ::testing::TempDir(), "x"},
       &env,
       "cannot read --password-file '" + ::testing::TempDir() + "': Is a directory"},
  };
  for (const auto& c : failures) {
    // Outside the try on purpose: these arguments are valid for the parser even when the file or
    // the variable does not exist. The failure has to come from read_password, and a LeaseExit
    // thrown here would fail the test.
    LeaseOptions options = parse_lease_options(c.args, lookup(*c.env));
    try {
      read_password(options, lookup(*c.env));
      ADD_FAILURE() << "read a password that is not there";
    } catch (const LeaseExit& exit) {
      EXPECT_EQ(exit.status(), kUsage);
      EXPECT_EQ(exit.what(), c.message);
      EXPECT_EQ(std::string(exit.what()).find("s3cret"), std::string::npos);
    }
  }
  // The ".missing" path was never created, so this is the one file to remove.
  std::remove(path.c_str());
}

TEST(LeaseOptions, TheFixedIdTheLogAndTheMetricsFile) {
  const Env env;
  // --quiet is followed directly by another option, as it takes no value. --worker-id sets both
  // ends of the range, so 7 gives 7 to 7.
  const LeaseOptions fixed = parse_lease_options(
      {"--worker-id", "7", "--quiet", "--metrics-file", "/run/svc.prom", "svc"}, lookup(env));
  EXPECT_EQ(fixed.plan.first_worker, 7);
  EXPECT_EQ(fixed.plan.last_worker, 7);
  EXPECT_TRUE(fixed.quiet);
  EXPECT_EQ(fixed.metrics_file, "/run/svc.prom");
  // The same three settings by variable, with other values so that a result cannot be mistaken for
  // the one above.
  const Env from_env = {{"TICKMINT_LEASE_WORKER_ID", "12"},
                        {"TICKMINT_LEASE_QUIET", "true"},
                        {"TICKMINT_LEASE_METRICS_FILE", "m.prom"}};
  const LeaseOptions read = parse_lease_options({"svc"}, lookup(from_env));
  EXPECT_EQ(read.plan.first_worker, 12);
  EXPECT_EQ(read.plan.last_worker, 12);
  EXPECT_TRUE(read.quiet);
  EXPECT_EQ(read.metrics_file, "m.prom");
  // With neither option nor variable, logging is on and an empty path stands for no metrics file.
  // `--metrics-file=` with nothing after it is refused instead, so nobody asks for that state by
  // accident.
  const LeaseOptions plain = parse_lease_options({"svc"}, lookup(env));
  EXPECT_FALSE(plain.quiet);
  EXPECT_EQ(plain.metrics_file, "");
}

TEST(FleetOptions, TakesTheActionAnIdAndTheLeasesConnectionOptions) {
  // The fleet command shares the connection settings with the lease, so the endpoints and the
  // prefix are taken from here while the 5m must not show up in any of the timeouts below.
  const Env env = {{"TICKMINT_LEASE_ENDPOINTS", "http://e:2379"},
                   {"TICKMINT_LEASE_PREFIX", "/svc"},
                   // The lease's own wait, not the release's.
                   {"TICKMINT_LEASE_TIMEOUT", "5m"}};
  const FleetOptions status =
      parse_fleet_options({"status", "--json", "--workers", "0-7"}, lookup(env));
  EXPECT_EQ(status.action, "status");
  EXPECT_TRUE(status.json);
  EXPECT_EQ(status.common.etcd.endpoints, (Args{"http://e:2379"}));
  EXPECT_EQ(status.common.plan.prefix, "/svc");
  EXPECT_EQ(status.common.plan.last_worker, 7);
  EXPECT_EQ(status.common.plan.timeout, Millis(5000));  // the listing's default
  // An explicit --timeout still counts, in place of both the 5 s default and the variable.
  EXPECT_EQ(parse_fleet_options({"status", "--timeout", "2s"}, lookup(env)).common.plan.timeout,
            Millis(2000));
  // The id may stand between options. "05" is read as decimal 5, which matters because the stored
  // keys write ids with two digits. --prefix again wins over its variable.
  const FleetOptions release =
      parse_fleet_options({"release", "--timeout", "10s", "05", "--prefix", "/x"}, lookup(env));
  EXPECT_EQ(release.action, "release");
  EXPECT_EQ(release.worker, 5);
  EXPECT_EQ(release.common.plan.timeout, Millis(10000));
  EXPECT_EQ(release.common.plan.prefix, "/x");
  // Releasing has a longer default than listing, 60 s against 5 s, and ignores the variable's 300
  // s in the same way.
  EXPECT_EQ(parse_fleet_options({"release", "5"}, lookup(env)).common.plan.timeout, Millis(60000));
}

TEST(FleetOptions, RejectsBadUseWithOneMessageNamingIt) {
  // Usage differs by action: status takes no id and release exactly one, within the layout's
  // range. --json is known but tied to status, whereas --ttl and --worker-id, valid for the lease,
  // are unknown options here.
  const struct {
    Args args;
    const char* message;
  } cases[] = {
      {{}, "missing ACTION (usage: tickmint fleet status|release ...)"},
      {{"stats"}, "unknown action 'stats' (status or release)"},
      {{"status", "3"}, "status takes no arguments, not '3'"},
      {{"release"}, "release takes one worker id (tickmint fleet release ID)"},
      {{"release", "1", "2"}, "release takes one worker id (tickmint fleet release ID)"},
      {{"release", "64"}, "release takes one worker id within 0-63, not '64'"},
      {{"release", "1-2"}, "release takes one worker id within 0-63, not '1-2'"},
      {{"release", "1", "--json"}, "--json goes with status"},
      {{"status", "--ttl", "3"}, "unknown option '--ttl'"},
      {{"status", "--worker-id", "3"}, "unknown option '--worker-id'"},
  };
  const Env env;
  for (const auto& c : cases) {
    try {
      parse_fleet_options(c.args, lookup(env));
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const LeaseExit& exit) {
      EXPECT_EQ(exit.status(), kUsage);
      // The expected message is a plain C string in this table, so the text has to be compared by
      // EXPECT_STREQ; EXPECT_EQ on two C strings would compare their addresses.
      EXPECT_STREQ(exit.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace tickmint::lease
