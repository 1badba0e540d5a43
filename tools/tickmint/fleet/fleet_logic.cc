/*
 * Gathers the state of worker ids from etcd, renders it as JSON or as a table, and asks a holder
 * to give its id back. For status, read_fleet turns one snapshot of the keys under the prefix into
 * rows, and fleet_json or fleet_table formats those rows without touching etcd again. For a
 * release, release_worker writes a request and then polls the worker key. It recognises a claim by
 * the key's create revision, not by its value, so a new holder of the same id is not mistaken for
 * the old one.
 */
#include "fleet_logic.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "command.h"
#include "lease_status.h"

namespace tickmint::lease {
namespace {

using Json = nlohmann::json;

// These words go into the JSON as well as the table, so changing one changes what readers of the
// JSON see. The STATE column is 7 wide, the length of "cooling", the longest of them.
const char* state_name(WorkerRow::State state) {
  switch (state) {
    case WorkerRow::State::held:
      return "held";
    case WorkerRow::State::cooling:
      return "cooling";
    case WorkerRow::State::free:
      break;
  }
  return "free";
}

// The holder's value as the wrapper writes it; an older or foreign value
// leaves the fields empty.
void read_holder(const std::string& value, WorkerRow& row) {
  Who who = read_who(value);
  row.host = std::move(who.host);
  row.pid = who.pid;
  row.started = std::move(who.started);
  row.command = std::move(who.command);
}

// A word of a command line as a shell would need it.
std::string shown_word(const std::string& word) {
  // An empty word has to be quoted, or it would leave no trace in the joined command line. A word
  // such as --rate=5 stays bare, while one with a space or a dollar sign is quoted.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-_./=:,+@%") == std::string::npos;
  return plain ? word : tickmint_cli::quoted(word);
}

// Control characters escaped, quotes only where they were needed.
std::string shown(const std::string& text) {
  // Compares the text with its quoted form less the outer quotes: if they are equal, nothing
  // needed escaping. So node-1 is shown bare, while "node 1" keeps its quotes because of the
  // space, which would blur the table's columns.
  const std::string quoted = tickmint_cli::quoted(text);
  const std::string inner = quoted.substr(1, quoted.size() - 2);
  return inner == text && text.find(' ') == std::string::npos ? text : quoted;
}

// Whole seconds, rounded down: 59999 ms shows as 59s and 999 ms as 0s. A dash means that the time
// left is not known.
std::string left_text(const std::optional<Millis>& left) {
  if (!left) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%llds", static_cast<long long>(left->count() / 1000));
  return text;
}

}  // namespace

FleetView read_fleet(LeaseBackend& backend, LeaseClock& clock, const LeasePlan& plan,
                     bool whole_layout) {
  // Read once, so that every row's mark is compared with the same instant, however long the lease
  // queries below take.
  const std::int64_t utc_now_ms = clock.utc_ms();
  const Millis deadline = clock.monotonic() + plan.timeout;
  // What is left of --timeout for the next call.
  const auto budget = [&] {
    // Worked out afresh before each call, so the calls share one deadline: with a timeout of 5000
    // ms and 1200 ms gone, the next call gets 3800 ms. With nothing left it throws instead of
    // passing on a zero or negative budget.
    const Millis left = deadline - clock.monotonic();
    if (left <= Millis::zero()) {
      throw BackendError(
          FailureKind::unreachable,
          "etcd did not answer within --timeout " + std::to_string(plan.timeout.count()) + " ms");
    }
    return left;
  };
  // Everything under the prefix at once; the keys of other kinds (the
  // marks' writers, release requests) are passed over.
  std::map<std::string, StoredKey> entries;
  // The slash keeps out a neighbouring prefix that merely starts with the same characters: "ids/"
  // does not match "ids2/...".
  for (auto& entry : backend.entries_with_prefix(plan.prefix + "/", budget())) {
    entries.emplace(entry.key, std::move(entry));
  }
  FleetView view;
  if (const auto layout = entries.find(layout_key(plan.prefix)); layout != entries.end()) {
    view.layout = read_layout(layout->second.value);
  }
  int first = plan.first_worker;
  int last = plan.last_worker;
  // Both bounds are inclusive, so a highest worker of 63 gives 64 rows, including ids that have no
  // key at all.
  if (whole_layout && view.layout) {
    first = 0;
    last = view.layout->highest_worker();
  }
  for (int worker = first; worker <= last; ++worker) {
    WorkerRow row;
    row.worker = worker;
    if (const auto mark = entries.find(mark_key(plan.prefix, worker)); mark != entries.end()) {
      row.mark_ms = read_mark(mark->second.value);
    }
    if (const auto key = entries.find(worker_key(plan.prefix, worker)); key != entries.end()) {
      // A worker key decides the state whatever the mark says; the mark is still kept in the row.
      row.state = WorkerRow::State::held;
      read_holder(key->second.value, row);
      // The lease may end after the snapshot was taken. The row then stays held, with no time left
      // to show.
      row.ttl_left = backend.time_left(key->second.lease, budget());
    } else if (row.mark_ms && *row.mark_ms >= utc_now_ms) {
      // A mark equal to the present millisecond still counts as cooling; one millisecond earlier
      // and the id is free.
      row.state = WorkerRow::State::cooling;
    }
    view.rows.push_back(std::move(row));
  }
  return view;
}

std::string fleet_json(const std::vector<WorkerRow>& rows) {
  // Made an array explicitly, because a default Json value is null and an empty range would then
  // print null instead of [].
  Json array = Json::array();
  for (const WorkerRow& row : rows) {
    Json object = {{"worker_id", row.worker}, {"state", state_name(row.state)}};
    // A held row always has host, command and started, even if empty, while pid and ttl_left_ms
    // are left out when unknown.
    if (row.state == WorkerRow::State::held) {
      object["host"] = row.host;
      if (row.pid) object["pid"] = *row.pid;
      object["command"] = row.command;
      object["started"] = row.started;
      if (row.ttl_left) object["ttl_left_ms"] = row.ttl_left->count();
    }
    if (row.mark_ms) object["mark"] = utc_text(*row.mark_ms);
    array.push_back(std::move(object));
  }
  // Bytes from etcd need not be valid UTF-8. With the replace handler they become replacement
  // characters, where the default handler would make dump throw.
  return array.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string fleet_table(const FleetView& view, const std::string& prefix) {
  const std::vector<WorkerRow>& rows = view.rows;
  // Indexed by the numeric value of State, so a fourth state needs a larger array.
  int counts[3] = {0, 0, 0};
  for (const WorkerRow& row : rows) ++counts[static_cast<int>(row.state)];
  const int held = counts[static_cast<int>(WorkerRow::State::held)];
  const int cooling = counts[static_cast<int>(WorkerRow::State::cooling)];
  const int free = counts[static_cast<int>(WorkerRow::State::free)];
  // Relies on the rows being in id order: the first and last give the range, for example 0-63.
  const std::string range =
      rows.empty() ? "none"
                   : std::to_string(rows.front().worker) + "-" + std::to_string(rows.back().worker);
  std::string text = std::to_string(held) + " held, " + std::to_string(cooling) + " cooling, " +
                     std::to_string(free) + " free of worker ids " + range + " under " +
                     shown(prefix) + " (layout " +
                     (view.layout ? layout_text(*view.layout) : "6+6, none recorded yet") + ")\n";
  // The id column is as wide as the range's largest id, two digits at least.
  const int id_width = static_cast<int>(two_digits(rows.empty() ? 0 : rows.back().worker).size());
  char line[512];
  std::snprintf(line, sizeof line, "%-*s  %-7s  %-24s  %-8s  %-16s  %-8s  %-24s  %s\n", id_width,
                "ID", "STATE", "MARK (UTC)", "TTL LEFT", "HOST", "PID", "STARTED (UTC)", "COMMAND");
  text += line;
  for (const WorkerRow& row : rows) {
    // Kept out of the fixed line buffer, since a command line can be of any length; it is appended
    // as a string below.
    std::string command;
    for (const std::string& word : row.command) {
      command += (command.empty() ? "" : " ") + shown_word(word);
    }
    const bool is_held = row.state == WorkerRow::State::held;
    std::snprintf(line, sizeof line, "%-*s  %-7s  %-24s  %-8s  %-16s  %-8s  %-24s  ", id_width,
                  two_digits(row.worker).c_str(), state_name(row.state),
                  row.mark_ms ? utc_text(*row.mark_ms).c_str() : "-",
                  is_held ? left_text(row.ttl_left).c_str() : "-",
                  is_held && !row.host.empty() ? shown(row.host).c_str() : "-",
                  is_held && row.pid ? std::to_string(*row.pid).c_str() : "-",
                  is_held && !row.started.empty() ? shown(row.started).c_str() : "-");
    text += line + (command.empty() ? std::string("-") : command) + "\n";
  }
  std::snprintf(line, sizeof line, "%d of %zu worker ids free under %s (%d held, %d cooling)\n",
                free, rows.size(), shown(prefix).c_str(), held, cooling);
  return text + line;
}

ReleaseOutcome release_worker(LeaseBackend& backend, LeaseClock& clock, const std::string& prefix,
                              int worker, const std::string& request, Millis timeout) {
  // Taken before the first read, so the reported wait includes the time spent making the request.
  const Millis began = clock.monotonic();
  const std::string key = worker_key(prefix, worker);
  ReleaseOutcome outcome{ReleaseOutcome::Result::already_free, "", Millis(0)};
  const std::optional<StoredKey> holder = backend.read(key, kCallBudget);
  if (!holder) return outcome;
  outcome.holder = holder->value;
  // The result of the guarded write is not looked at: if the guard failed, the claim it named is
  // gone, and the first read of the loop below finds that out.
  try {
    // Attached to the holder's lease, the request ends with the claim: it
    // can never stop a later holder.
    backend.write_if_created_at(key, holder->create_revision,
                                {{release_key(prefix, worker), request}}, holder->lease, "",
                                kCallBudget);
  } catch (const BackendError& error) {
    // The lease ended between the read and the write: the key went with it.
    if (error.kind() != FailureKind::server) throw;
    // A server error alone does not tell whether the lease ended, so the key is read again. If the
    // same claim still stands, the write failed for another reason and the error goes on to the
    // caller.
    const auto now = backend.read(key, kCallBudget);
    if (now && now->create_revision == holder->create_revision) throw;
  }
  for (;;) {
    const auto now = backend.read(key, kCallBudget);
    outcome.waited = clock.monotonic() - began;
    if (!now || now->create_revision != holder->create_revision) {
      outcome.result = ReleaseOutcome::Result::released;
      return outcome;
    }
    // Checked after the read, so even a timeout of zero looks at the key once, and a release seen
    // in that read wins over the timeout.
    if (outcome.waited >= timeout) {
      outcome.result = ReleaseOutcome::Result::timed_out;
      return outcome;
    }
    // Never sleeps past the timeout: with 30 ms left and a longer poll interval it sleeps 30 ms,
    // then reads one last time.
    clock.sleep_for(std::min(kPollInterval, timeout - outcome.waited));
  }
}

}  // namespace tickmint::lease
