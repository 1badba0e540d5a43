// What the fleet keeps in etcd, in one place: the names of the keys under a
// prefix and the form of every value. The lease, the fleet command and the
// messages that show a stored value all write and read it through here, so
// that a change of the stored form touches this unit alone.
//
// Keys, under a prefix P:
//   P/workers/NN    held by the lease of the process that holds worker id
//                   NN; its value says who (host, pid, start time, command,
//                   as JSON);
//   P/marks/NN      no lease; milliseconds since the Unix epoch (UTC), in
//                   decimal, that the ids of worker NN's last holder may
//                   have reached;
//   P/marked-by/NN  no lease; the mark's writer: {"mark": M, "holder": its
//                   value under the worker key}, written with the mark;
//   P/release/NN    held by the holder's lease: an operator asks the holder
//                   of NN to stop its COMMAND and give the id back; its
//                   value says who asks (host, pid, when, as JSON);
//   P/layout        no lease; the bit layout of every id drawn under the
//                   prefix, "W+S" (W worker-id bits, S sequence bits),
//                   written by the first claim and never changed by a
//                   wrapper.
//
// NN is the worker id in decimal, two digits at least ("07", "1023").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tickmint::lease {

// "07", "1023": the worker id as it appears in key names and messages.
std::string two_digits(int worker);
// "2026-12-21T03:25:04.123Z": a time as the stored records and the
// messages give it.
std::string utc_text(std::int64_t utc_ms);

// The folders, each key of which names one worker id.
std::string workers_folder(const std::string& prefix);
std::string marks_folder(const std::string& prefix);

std::string worker_key(const std::string& prefix, int worker);
std::string mark_key(const std::string& prefix, int worker);
std::string marked_by_key(const std::string& prefix, int worker);
std::string release_key(const std::string& prefix, int worker);

// The bit layout of the ids drawn under a prefix: the worker id takes
// `workerid_bitlength` bits, so it runs from 0 to highest_worker().
struct IdLayout {
  std::uint8_t workerid_bitlength = 6;
  std::uint8_t seq_bitlength = 6;

  int highest_worker() const { return (1 << workerid_bitlength) - 1; }
  bool operator==(const IdLayout&) const = default;
};
// The largest worker id that any layout the library accepts can hold.
inline constexpr int kHighestWorkerIdOfAnyLayout = (1 << 19) - 1;

std::string layout_key(const std::string& prefix);
// "10+12", as P/layout, --layout and `tickmint decode --layout` have it.
std::string layout_text(IdLayout layout);
// A layout the library accepts, from that text; nothing for any other text.
std::optional<IdLayout> read_layout(const std::string& value);

// The value of P/marks/NN, and back; nothing when the text is not a mark.
std::string mark_value(std::int64_t mark_ms);
std::optional<std::int64_t> read_mark(const std::string& value);

// Who holds an id (P/workers/NN) or asks for one back (P/release/NN). What
// a value did not say (an older or a foreign writer) stays empty.
struct Who {
  std::string host;
  std::optional<std::int64_t> pid;
  std::string started;               // the holder's start, UTC
  std::vector<std::string> command;  // the holder's COMMAND
  std::string asked;                 // the request's time, UTC
};
std::string holder_value(const std::string& host, std::int64_t pid, std::int64_t started_utc_ms,
                         const std::vector<std::string>& command);
std::string request_value(const std::string& host, std::int64_t pid, std::int64_t asked_utc_ms);
Who read_who(const std::string& value);
// "host 'web-1' (pid 4711)" for a value that names a host and a pid, else
// the value itself, quoted.
std::string who_text(const std::string& value);

// The value of P/marked-by/NN for `mark`, written by the holder whose
// worker key holds `holder`.
std::string marked_by_value(std::int64_t mark_ms, const std::string& holder);
// Who wrote `mark`, as who_text gives it, when `value` is the record of
// that mark; nothing when it is the record of another mark (a holder that
// wrote marks without records since) or not a record at all.
std::optional<std::string> mark_writer_text(const std::string& value, std::int64_t mark_ms);

}  // namespace tickmint::lease
