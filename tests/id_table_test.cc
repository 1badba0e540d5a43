// The decoders of this tree, the header's helpers and `tickmint decode`,
// against the committed table of ids (tests/data/id_table.json) that the
// bindings' decoders are tested against too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "tickmint.h"

namespace {

using tickmint_test::child_environment;
using tickmint_test::ChildProcess;
using tickmint_test::Clock;
using tickmint_test::exit_code;

// One row of the table: an id, the layout it is to be read under, and the fields that a decoder
// must give for it.
struct TableId {
  unsigned workerid_bitlength;
  unsigned seq_bitlength;
  std::string id;  // decimal, as the command reads and prints it
  std::int64_t tick;
  std::int64_t unix_ms;
  std::string time;
  std::uint32_t worker_id;
  std::uint32_t sequence;
  std::string kind;

  // The W+S form that --layout takes, such as 6+6. It also serves as the key that groups the rows
  // by layout.
  std::string layout() const {
    return std::to_string(workerid_bitlength) + "+" + std::to_string(seq_bitlength);
  }
};

// The table holds id, tick and unix_ms as strings, hence std::stoll for the last two, while the
// smaller fields are JSON numbers. A missing key or malformed JSON throws, which fails the test
// that asked for the table.
std::vector<TableId> load_table() {
  std::ifstream file(TICKMINT_ID_TABLE);
  const nlohmann::json table = nlohmann::json::parse(file);
  std::vector<TableId> ids;
  for (const auto& row : table.at("ids")) {
    ids.push_back({row.at("workerid_bitlength").get<unsigned>(),
                   row.at("seq_bitlength").get<unsigned>(), row.at("id").get<std::string>(),
                   std::stoll(row.at("tick").get<std::string>()),
                   std::stoll(row.at("unix_ms").get<std::string>()),
                   row.at("time").get<std::string>(), row.at("worker_id").get<std::uint32_t>(),
                   row.at("sequence").get<std::uint32_t>(), row.at("kind").get<std::string>()});
  }
  return ids;
}

// Loaded on first use and then kept for the whole run, so pointers to its rows stay valid; the
// decode test relies on that.
const std::vector<TableId>& table() {
  static const std::vector<TableId> ids = load_table();
  return ids;
}

TEST(IdTable, HeaderHelpersGiveTheFields) {
  // An empty table would let the loop pass without comparing anything.
  ASSERT_FALSE(table().empty());
  for (const TableId& row : table()) {
    const std::int64_t id = std::stoll(row.id);
    const auto w = static_cast<std::uint8_t>(row.workerid_bitlength);
    const auto s = static_cast<std::uint8_t>(row.seq_bitlength);
    SCOPED_TRACE(row.id + " under " + row.layout());
    EXPECT_EQ(tickmint_id_tick(id, w, s), row.tick);
    EXPECT_EQ(tickmint_id_unix_ms(id, w, s), row.unix_ms);
    EXPECT_EQ(tickmint_id_worker_id(id, w, s), row.worker_id);
    EXPECT_EQ(tickmint_id_sequence(id, w, s), row.sequence);
    // The helper's result counts as a truth value, so it is reduced to a bool first. A row of
    // whatever other kind expects 0.
    EXPECT_EQ(tickmint_id_is_rollback(id, w, s) != 0, row.kind == "rollback");
  }
}

std::string text_line(const TableId& row) {
  return "id=" + row.id + " tick=" + std::to_string(row.tick) + " time=" + row.time +
         " worker_id=" + std::to_string(row.worker_id) +
         " sequence=" + std::to_string(row.sequence) + " kind=" + row.kind + "\n";
}

// Put together by hand, so the comparison covers key order and spacing too. The id is a quoted
// string here, but tick and unix_ms are plain numbers, unlike in the table.
std::string json_line(const TableId& row) {
  return "{\"id\":\"" + row.id + "\",\"tick\":" + std::to_string(row.tick) +
         ",\"unix_ms\":" + std::to_string(row.unix_ms) + ",\"time\":\"" + row.time +
         "\",\"worker_id\":" + std::to_string(row.worker_id) +
         ",\"sequence\":" + std::to_string(row.sequence) + ",\"kind\":\"" + row.kind + "\"}\n";
}

struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

// In a zone far from UTC, so that a time shown in local time stands out.
CommandRun run_command(std::vector<std::string> args) {
  // The command's path goes in front, so callers pass just the arguments after it.
  args.insert(args.begin(), TICKMINT_COMMAND_PATH);
  ChildProcess child(tickmint_test::target_command(args),
                     child_environment({{"TZ", "Asia/Kolkata"}}, {"LD_PRELOAD", "FAKETIME*"}));
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. After
  // a failure the run therefore goes on and still returns a result.
  EXPECT_TRUE(child.started()) << child.spawn_error();
  EXPECT_TRUE(child.read_until_eof(Clock::now() + std::chrono::seconds(30))) << "timed out";
  CommandRun result;
  result.status = exit_code(child.wait());
  result.out = child.unread_output();
  result.err = child.error_output();
  return result;
}

// The ids of each layout in one run, as lines and as JSON.
// The note that decode gives for the first of `rows` whose time lies more
// than a day ahead of the clock (the table holds ids at the edges of every
// field), or nothing.
std::string far_ahead_note(const std::vector<const TableId*>& rows, const std::string& layout) {
  using namespace std::chrono;
  const std::int64_t now_ms =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  for (const TableId* row : rows) {
    // Strictly more than 86400000 ms ahead. The result depends on the real clock, so a row can
    // stop qualifying as time passes.
    if (row->unix_ms - now_ms > 24 * 60 * 60 * 1000) {
      // Returning at the first match means one note for a run, however many of its ids lie far
      // ahead.
      return "tickmint decode: note: id " + row->id +
             " lies more than a day ahead of the clock under the layout " + layout +
             "; if it was drawn under another layout, give that with --layout W+S\n";
    }
  }
  return "";
}

TEST(IdTable, DecodeCommandPrintsTheFields) {
  ASSERT_FALSE(table().empty());
  // A run of the command takes a single --layout, so the rows are grouped into one run per layout.
  // Within a group they keep the table's order.
  std::map<std::string, std::vector<const TableId*>> by_layout;
  for (const TableId& row : table()) by_layout[row.layout()].push_back(&row);
  for (const auto& [layout, rows] : by_layout) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(layout + (json ? " --json" : ""));
      std::vector<std::string> args = {"decode", "--layout", layout};
      if (json) args.push_back("--json");
      std::string expected;
      for (const TableId* row : rows) {
        // The argument and its expected line are added together, since the command must answer in
        // the order of its arguments.
        args.push_back(row->id);
        expected += json ? json_line(*row) : text_line(*row);
      }
      const CommandRun result = run_command(args);
      EXPECT_EQ(result.out, expected);
      // The note belongs on standard error alone, so standard output stays exact even for ids far
      // ahead, and the status is still 0.
      EXPECT_EQ(result.err, far_ahead_note(rows, layout));
      EXPECT_EQ(result.status, 0);
    }
  }
}

}  // namespace
