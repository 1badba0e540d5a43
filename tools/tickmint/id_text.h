// How the tickmint command prints a decoded id: a line for people and a JSON
// object for programs. Both `next --json` and `decode` print these.
#pragma once

#include <cstdint>
#include <string>

namespace tickmint_cli {

// An id's bit layout: the bit lengths of its worker id and its sequence.
struct Layout {
  std::uint8_t workerid_bitlength;
  std::uint8_t seq_bitlength;
};

// The fields of an id under a layout, as the header's decoding helpers give
// them.
struct DecodedId {
  std::int64_t id;
  std::int64_t tick;
  std::int64_t unix_ms;
  std::uint32_t worker_id;
  std::uint32_t sequence;
  bool rollback;
};

DecodedId decode(std::int64_t id, Layout layout);

// Milliseconds since the Unix epoch as UTC in ISO 8601 with milliseconds,
// such as 2020-02-19T18:20:02.000Z. Years past 9999 carry a '+'.
std::string iso8601_utc(std::int64_t unix_ms);

// "id=… tick=… time=… worker_id=… sequence=… kind=…" and a newline.
std::string text_line(const DecodedId& decoded);

// {"id":"…","tick":…,"unix_ms":…,"time":"…","worker_id":…,"sequence":…,
// "kind":"ordinary"|"rollback"} and a newline. The id is a string, since
// JavaScript's numbers lose precision past 2^53.
std::string json_line(const DecodedId& decoded);

}  // namespace tickmint_cli
