// Strict parsing of the tickmint command's values: decimal digits only (no
// sign, no blanks, no other base), within a stated range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "id_text.h"

namespace tickmint_cli {

// A value that parsed, or the reason it did not, naming the text.
template <typename T>
struct Parsed {
  std::optional<T> value;
  std::string error;  // set when value is empty
};

// `text` as a number from `min` to `max`. `noun` names what was expected
// ("number", "id") in the message for text that is not one.
Parsed<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t min, std::uint64_t max,
                                    std::string_view noun = "number");

// "W+S": a layout that the library accepts, W bits of worker id and S of
// sequence.
Parsed<Layout> parse_layout(std::string_view text);

}  // namespace tickmint_cli
