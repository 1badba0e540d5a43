/*
 * Turns command-line text into checked numbers and layouts. parse_layout splits its text at the
 * first plus sign, sends both halves through parse_decimal and then asks the library whether the
 * pair is allowed. A failure leaves value empty and travels back as a message; nothing is printed
 * here.
 */
#include "arguments.h"

#include <charconv>
#include <string>

#include "command.h"
#include "tickmint.h"

namespace tickmint_cli {

Parsed<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t min, std::uint64_t max,
                                    std::string_view noun) {
  const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == text.npos;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!digits_only) return {{}, quoted(text) + " is not a decimal " + std::string(noun)};
  // Twenty nines overflow 64 bits: from_chars then leaves value at 0, which a min of 0 would
  // accept, so error is tested too.
  if (error != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    return {{},
            quoted(text) + " is out of range (" + std::to_string(min) + " to " +
                std::to_string(max) + ")"};
  }
  return {value, {}};
}

Parsed<Layout> parse_layout(std::string_view text) {
  const std::size_t plus = text.find('+');
  const std::string not_a_layout = quoted(text) + " is not W+S, such as 6+6";
  if (plus == text.npos) return {{}, not_a_layout};
  // The limit of 255 keeps the casts below lossless: 262 would wrap to 6.
  const auto worker_bits = parse_decimal(text.substr(0, plus), 0, 255);
  const auto seq_bits = parse_decimal(text.substr(plus + 1), 0, 255);
  if (!worker_bits.value || !seq_bits.value) return {{}, not_a_layout};
  const Layout layout{static_cast<std::uint8_t>(*worker_bits.value),
                      static_cast<std::uint8_t>(*seq_bits.value)};
  if (!tickmint_layout_is_valid(layout.workerid_bitlength, layout.seq_bitlength)) {
    return {{},
            quoted(text) +
                " is not a layout the library accepts (1 or more worker id bits, 3 to 21 "
                "sequence bits, 22 at most together)"};
  }
  return {layout, {}};
}

}  // namespace tickmint_cli
