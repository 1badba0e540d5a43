// How a rule set reports the first rule that a record breaks.
//
// Each rule's text is data: a fixed message, or a fixed piece, a limit in
// plain decimal digits and a second fixed piece. A check returns which text
// failed and with which limit, so checking allocates nothing; the message is
// rendered only on the failure path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvgen {

struct RuleMessage {
  std::string_view text;         // the whole message, or the piece before the limit
  std::string_view after_limit;  // the piece after the limit
  bool shows_limit = false;
};

constexpr RuleMessage fixed_message(std::string_view text) { return {text, {}, false}; }
constexpr RuleMessage limit_message(std::string_view before, std::string_view after) {
  return {before, after, true};
}

struct Violation {
  const RuleMessage* rule;
  std::uint32_t limit = 0;

  std::string message() const {
    std::string out(rule->text);
    if (rule->shows_limit) {
      out += std::to_string(limit);
      out += rule->after_limit;
    }
    return out;
  }
};

using CheckResult = std::optional<Violation>;

}  // namespace nuvgen
