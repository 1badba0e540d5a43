/*
 * Turns worker ids, times, layouts, marks and holder records into the text of keys and values, and
 * reads the values back. Nothing here keeps state or talks to a server. The writers for holders,
 * requests and mark records go through json_text, and the readers answer text they cannot use with
 * an empty result instead of an exception. A holder's value is also embedded in the mark's record
 * by marked_by_value, and mark_writer_text takes it out again for who_text to describe.
 */
#include "lease_store.h"

#include <time.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "arguments.h"
#include "command.h"

namespace tickmint::lease {
namespace {

using Json = nlohmann::json;

// Text that came from elsewhere (a host name, COMMAND's words) may hold any
// bytes: what is not UTF-8 is replaced rather than refused.
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A missing field and one of another type both give "", so a foreign record cannot make read_who
// throw.
std::string string_field(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

std::string two_digits(int worker) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", worker);
  return text;
}

std::string utc_text(std::int64_t utc_ms) {
  // Rounds down before 1970 too, so the milliseconds left over stay within 0 to 999: -1 gives
  // second -1 and 999 ms, hence 1969-12-31T23:59:59.999Z, where plain division would leave -1 ms.
  const std::int64_t seconds_since_epoch = utc_ms >= 0 ? utc_ms / 1000 : (utc_ms - 999) / 1000;
  const auto seconds = static_cast<std::time_t>(seconds_since_epoch);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ",
                static_cast<int>(utc_ms - seconds_since_epoch * 1000));
  return std::string(text) + millis;
}

std::string workers_folder(const std::string& prefix) { return prefix + "/workers/"; }
std::string marks_folder(const std::string& prefix) { return prefix + "/marks/"; }

std::string worker_key(const std::string& prefix, int worker) {
  return workers_folder(prefix) + two_digits(worker);
}

std::string mark_key(const std::string& prefix, int worker) {
  return marks_folder(prefix) + two_digits(worker);
}

std::string marked_by_key(const std::string& prefix, int worker) {
  return prefix + "/marked-by/" + two_digits(worker);
}

std::string release_key(const std::string& prefix, int worker) {
  return prefix + "/release/" + two_digits(worker);
}

std::string layout_key(const std::string& prefix) { return prefix + "/layout"; }

std::string layout_text(IdLayout layout) {
  return std::to_string(layout.workerid_bitlength) + "+" + std::to_string(layout.seq_bitlength);
}

std::optional<IdLayout> read_layout(const std::string& value) {
  const auto parsed = tickmint_cli::parse_layout(value);
  if (!parsed.value) return std::nullopt;
  return IdLayout{parsed.value->workerid_bitlength, parsed.value->seq_bitlength};
}

std::string mark_value(std::int64_t mark_ms) { return std::to_string(mark_ms); }

std::optional<std::int64_t> read_mark(const std::string& value) {
  std::size_t used = 0;
  try {
    const long long mark = std::stoll(value, &used);
    // stoll stops at the first character that is no digit, so "12x" is refused here by its length;
    // empty or out-of-range text throws and ends as nullopt too.
    if (used == value.size()) return mark;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string holder_value(const std::string& host, std::int64_t pid, std::int64_t started_utc_ms,
                         const std::vector<std::string>& command) {
  // The braces become a JSON object because each inner pair starts with a string; `command`
  // becomes an array, one element per word.
  return json_text(
      {{"host", host}, {"pid", pid}, {"started", utc_text(started_utc_ms)}, {"command", command}});
}

std::string request_value(const std::string& host, std::int64_t pid, std::int64_t asked_utc_ms) {
  return json_text({{"host", host}, {"pid", pid}, {"asked", utc_text(asked_utc_ms)}});
}

Who read_who(const std::string& value) {
  Who who;
  // With exceptions off, bad JSON parses to a discarded value, which is no object, so the result
  // is an empty Who.
  const Json record = Json::parse(value, nullptr, false);
  if (!record.is_object()) return who;
  who.host = string_field(record, "host");
  who.started = string_field(record, "started");
  who.asked = string_field(record, "asked");
  if (const auto pid = record.find("pid"); pid != record.end() && pid->is_number_integer()) {
    who.pid = pid->get<std::int64_t>();
  }
  if (const auto command = record.find("command"); command != record.end() && command->is_array()) {
    for (const Json& word : *command) {
      if (word.is_string()) who.command.push_back(word.get<std::string>());
    }
  }
  return who;
}

std::string who_text(const std::string& value) {
  const Json record = Json::parse(value, nullptr, false);
  // Only the presence of both fields is checked: a pid that is not an integer shows as 0.
  if (record.is_object() && record.contains("host") && record.contains("pid")) {
    const Who who = read_who(value);
    return "host " + tickmint_cli::quoted(who.host) + " (pid " +
           std::to_string(who.pid.value_or(0)) + ")";
  }
  return tickmint_cli::quoted(value);
}

std::string marked_by_value(std::int64_t mark_ms, const std::string& holder) {
  Json record = Json::parse(holder, nullptr, false);
  // A holder that is not JSON is kept as a JSON string, so the record around it stays valid.
  if (record.is_discarded()) record = holder;
  return json_text({{"mark", mark_ms}, {"holder", record}});
}

std::optional<std::string> mark_writer_text(const std::string& value, std::int64_t mark_ms) {
  const Json record = Json::parse(value, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  const auto mark = record.find("mark");
  // The record counts only for the very mark asked about: one holding 5000 says nothing of who
  // wrote 6000.
  if (mark == record.end() || !mark->is_number_integer() || mark->get<std::int64_t>() != mark_ms) {
    return std::nullopt;
  }
  const auto holder = record.find("holder");
  if (holder == record.end()) return std::nullopt;
  // Undoes marked_by_value: a string is the holder's raw text, while an object is dumped to text
  // again because who_text parses its argument itself.
  return who_text(holder->is_string() ? holder->get<std::string>() : json_text(*holder));
}

}  // namespace tickmint::lease
