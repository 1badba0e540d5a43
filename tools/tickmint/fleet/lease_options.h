// The command line of `tickmint lease` and its TICKMINT_LEASE_* environment
// variables. Every option can be given either way; the command line wins.
// The etcd password is never an option: --password-file names a file and
// --password-env names an environment variable that holds it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "etcd_client.h"
#include "lease_logic.h"

namespace tickmint::lease {

struct LeaseOptions {
  EtcdConfig etcd;  // everything but the password, which read_password fills in
  std::string password_file;
  std::string password_env;
  LeasePlan plan;
  std::vector<std::string> command;
  bool help = false;
  bool quiet = false;        // no log lines for what went well
  std::string metrics_file;  // empty: no metrics
  // Runs COMMAND without a PID namespace of its own where none can be made.
  bool allow_no_namespace = false;
  // --workers was given: the range is not the layout's whole one.
  bool workers_given = false;
};

// `tickmint fleet ACTION`: the connection, prefix, range and timeout come
// from the lease's options of the same names.
struct FleetOptions {
  LeaseOptions common;
  std::string action;  // "status" or "release"
  int worker = -1;     // release: the id to free
  bool json = false;   // status: one JSON array
};

// Returns the value of an environment variable, or null.
using EnvLookup = std::function<const char*(const char*)>;

// Parses the arguments after the subcommand's name. Throws LeaseExit with
// kUsage and a message naming the bad option or value.
LeaseOptions parse_lease_options(const std::vector<std::string>& args, const EnvLookup& env);

// Checks that the certificate and key files can be read. Throws LeaseExit
// with kUsage naming the one that cannot.
void check_files(const LeaseOptions& options);

// The same for `tickmint fleet`, whose arguments are ACTION [ID].
FleetOptions parse_fleet_options(const std::vector<std::string>& args, const EnvLookup& env);

// Reads the password that the options point at into options.etcd.password.
// Throws LeaseExit with kUsage when it cannot; the message never holds it.
void read_password(LeaseOptions& options, const EnvLookup& env);

// The texts of --help.
const char* lease_usage();
const char* fleet_usage();

// An option as the parser knows it; the one table of them, which the help
// texts, the man page and docs/fleet.md are checked against.
struct OptionSpec {
  std::string name;          // without the dashes
  std::string env;           // empty: none
  bool takes_value = false;  // the next word, or the text after "="
  bool lease = false;
  bool fleet = false;
};
std::vector<OptionSpec> option_table();

}  // namespace tickmint::lease
