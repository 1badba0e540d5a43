// The help texts, man/tickmint.1 and docs/fleet.md against the tables in
// the code: every exit status of the lease and the fleet command with the
// same words, and every option with its variable, and no option that the
// parser does not know.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lease_options.h"
#include "lease_status.h"

namespace tickmint::lease {
namespace {

// A file that cannot be opened is a non-fatal failure and yields an empty string, so the caller
// goes on and its searches fail as well.
std::string read_source(const std::string& path) {
  std::ifstream file(std::string(TICKMINT_SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(file) << path;
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// The lambda takes an unsigned char because std::tolower is undefined for a negative value, which
// a byte above 127 can be in a plain char.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Every run of whitespace, line breaks included, becomes one space, so a phrase is found however
// the text wraps it. Leading blanks go, a trailing run leaves one space: "\n a \n b\n" gives "a b
// ".
std::string collapsed(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: it would match at every position and the loop would
// not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// A roff source as a reader sees its words: macros that set fonts give
// their arguments (alternating ones without a space between), the others
// nothing; escapes for fonts go, `\-` is a dash.
std::string man_words(const std::string& roff) {
  std::istringstream lines(roff);
  std::string words;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '.') {
      words += line + " ";
      continue;
    }
    const std::size_t space = line.find(' ');
    // Without a space the count is npos and the macro is the rest of the line; in ".B word" the
    // space is at 2, so the count is 1 and the macro "B".
    const std::string macro = line.substr(1, space == std::string::npos ? space : space - 1);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (macro == "B" || macro == "I") {
      words += rest + " ";
    } else if (macro.size() == 2 && std::string("BIR").find(macro[0]) != std::string::npos &&
               std::string("BIR").find(macro[1]) != std::string::npos) {
      std::string joined;
      for (const char c : rest) {
        if (c != ' ' && c != '"') joined += c;
      }
      words += joined + " ";
    } else {
      // The space keeps the words on both sides of a macro apart. The macro's arguments are lost,
      // section headings among them, so sections have to be cut out before this function runs.
      words += " ";
    }
  }
  // The font escapes are matched by their capital letters, so they must go before the text is
  // lowered. Callers have to search the result for lower-case words.
  for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP"}) replace_all(words, font, "");
  replace_all(words, "\\-", "-");
  replace_all(words, "\\(aq", "'");
  return lower(collapsed(words));
}

std::string without_backticks(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '`'), text.end());
  return text;
}

// The result starts with `from` itself and stops before `to`. A missing `from` fails the test and
// gives an empty string; a missing `to` gives everything up to the end, as substr cuts the
// oversized count.
std::string section(const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t start = text.find(from);
  EXPECT_NE(start, std::string::npos) << from;
  if (start == std::string::npos) return "";
  return text.substr(start, text.find(to, start) - start);
}

TEST(LeaseDocs, EveryExitStatusHasTheSameWordsInTheManPageAndTheGuide) {
  const std::string man =
      man_words(section(read_source("man/tickmint.1"), ".SH EXIT STATUS", ".SH EXAMPLES"));
  const std::string guide = read_source("docs/fleet.md");
  for (const StatusMeaning& entry : kLeaseStatuses) {
    const std::string meaning = lower(entry.meaning);
    const std::string status = std::to_string(entry.status);
    EXPECT_NE(man.find(status + " " + meaning), std::string::npos)
        << "man/tickmint.1 lacks: " << status << " " << entry.meaning;
    // The guide's table: the row of the status starts with the meaning.
    const std::size_t row = guide.find("\n| " + status + " | ");
    // This has to be fatal: `row` is an offset below, and npos plus a few characters would wrap
    // round to the start of the guide.
    ASSERT_NE(row, std::string::npos) << "docs/fleet.md has no row for " << status;
    // The 6 covers "\n| " before the status and " | " behind it, so a two-digit status skips 8
    // characters. The text runs on past the cell; the comparison cuts it to the length of the
    // meaning, which works only with the backticks already gone.
    const std::string cell = without_backticks(guide.substr(row + 6 + status.size()));
    EXPECT_EQ(lower(cell.substr(0, meaning.size())), meaning)
        << "docs/fleet.md, status " << status << ": " << cell.substr(0, cell.find('\n'));
  }
  // Fleet meanings are looked for anywhere in the guide and without their number, unlike the
  // lease's, which are tied to a table row.
  const std::string guide_words = lower(collapsed(without_backticks(guide)));
  for (const StatusMeaning& entry : kFleetStatuses) {
    EXPECT_NE(man.find(lower(entry.meaning)), std::string::npos) << entry.meaning;
    EXPECT_NE(guide_words.find(lower(entry.meaning)), std::string::npos) << entry.meaning;
  }
}

TEST(LeaseDocs, TheHelpTextsListTheTablesStatuses) {
  // The space before the number keeps status 1 from being found inside 11. Case counts here, since
  // neither side is lowered.
  const auto listed = [](const std::string& help, const StatusMeaning& entry) {
    return collapsed(help).find(" " + std::to_string(entry.status) + " " + entry.meaning) !=
           std::string::npos;
  };
  for (const StatusMeaning& entry : kLeaseStatuses) {
    EXPECT_TRUE(listed(lease_usage(), entry)) << entry.status;
  }
  for (const StatusMeaning& entry : kFleetStatuses) {
    EXPECT_TRUE(listed(fleet_usage(), entry)) << entry.status;
  }
}

// The options that `text` names: every --word in it.
std::set<std::string> options_named(const std::string& text) {
  std::set<std::string> names;
  // A name has at least two characters and ends in a letter, so "--max-skew," gives "max-skew" and
  // a bare "--" or a table's "---" rule gives nothing.
  const std::regex option("--([a-z][a-z-]*[a-z])");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
       it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// The line of a markdown table whose first cell names `dashed` (as
// `--name` or `--name VALUE`), or empty.
std::string guide_row(const std::string& table, const std::string& dashed) {
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    // The search starts at 1 to pass the pipe that opens the row, so `first` ends before the
    // second pipe.
    const std::string first = line.substr(0, line.find('|', 1));
    // One of these must follow the name, so that an option does not match the row of a longer one
    // that begins with it.
    for (const char* end : {"`", " ", "="}) {
      if (first.find("`" + dashed + end) != std::string::npos) return line;
    }
  }
  return "";
}

TEST(LeaseDocs, EveryOptionIsInTheHelpTheManPageAndTheGuideWithItsVariable) {
  const std::string man = man_words(read_source("man/tickmint.1"));
  const std::string guide = read_source("docs/fleet.md");
  const std::string options_table = section(guide, "\n| option | variable |", "\n\n");
  std::set<std::string> known_lease;
  std::set<std::string> known_fleet;
  for (const OptionSpec& option : option_table()) {
    const std::string dashed = "--" + option.name;
    if (option.lease) {
      known_lease.insert(option.name);
      EXPECT_NE(std::string(lease_usage()).find(dashed), std::string::npos) << dashed;
      EXPECT_NE(man.find(dashed), std::string::npos) << "man/tickmint.1 lacks " << dashed;
      if (!option.env.empty()) {
        EXPECT_NE(std::string(lease_usage()).find(option.env), std::string::npos) << option.env;
        // The option's row in the guide (its first cell names it) names
        // its variable.
        EXPECT_NE(guide_row(options_table, dashed).find("`" + option.env + "`"), std::string::npos)
            << "docs/fleet.md: the row of " << dashed << " lacks " << option.env;
      }
    }
    if (option.fleet) {
      known_fleet.insert(option.name);
      // The fleet's help text may leave out --help; the lease branch makes no such exception.
      if (option.name != "help") {
        EXPECT_NE(std::string(fleet_usage()).find(dashed), std::string::npos) << dashed;
      }
    }
  }
  // Nothing names an option that the parser does not know (the fleet's
  // help may name the holder's).
  for (const std::string& name : options_named(lease_usage())) {
    EXPECT_EQ(known_lease.count(name), 1u) << "lease --help names --" << name;
  }
  for (const std::string& name : options_named(fleet_usage())) {
    EXPECT_TRUE(known_fleet.count(name) + known_lease.count(name) > 0)
        << "fleet --help names --" << name;
  }
  std::istringstream rows(options_table);
  for (std::string row; std::getline(rows, row);) {
    // Just the first cell is checked, as the other cells may mention options in passing.
    for (const std::string& name : options_named(row.substr(0, row.find('|', 1)))) {
      EXPECT_EQ(known_lease.count(name), 1u) << "docs/fleet.md's option table names --" << name;
    }
  }
}

// The words of a variable of the completion script, with the variables it
// names expanded.
std::string completion_words(const std::string& script, const std::string& variable) {
  const std::string start = variable + "=\"";
  // The line break ties the match to an assignment at the start of a line, not to a use of the
  // variable or a longer name with the same ending.
  const std::size_t at = script.find("\n" + start);
  EXPECT_NE(at, std::string::npos) << variable;
  if (at == std::string::npos) return "";
  const std::size_t from = at + 1 + start.size();
  std::string words = script.substr(from, script.find('"', from) - from);
  // Each pass replaces the first reference with its fully expanded words, so the loop ends when
  // none is left. A variable that refers to itself, directly or through others, would recurse
  // without end.
  for (std::size_t name; (name = words.find("$_tickmint_")) != std::string::npos;) {
    std::size_t end = name + 1;
    while (end < words.size() &&
           (std::isalnum(static_cast<unsigned char>(words[end])) != 0 || words[end] == '_')) {
      ++end;
    }
    words.replace(name, end - name,
                  completion_words(script, words.substr(name + 1, end - name - 1)));
  }
  return words;
}

TEST(LeaseDocs, TheCompletionOffersEveryOptionOfEachCommand) {
  const std::string script = read_source("tools/tickmint/tickmint.bash-completion");
  std::set<std::string> lease;
  std::set<std::string> fleet;
  std::set<std::string> with_value;
  for (const OptionSpec& option : option_table()) {
    if (option.lease) lease.insert(option.name);
    if (option.fleet) fleet.insert(option.name);
    if (option.takes_value) with_value.insert(option.name);
  }
  EXPECT_EQ(options_named(completion_words(script, "_tickmint_lease_options")), lease);
  EXPECT_EQ(options_named(completion_words(script, "_tickmint_fleet_options")), fleet);
  // The value options of the id commands are theirs (--layout is the
  // lease's too).
  std::set<std::string> offered;
  for (const std::string& name :
       options_named(completion_words(script, "_tickmint_value_options"))) {
    if (name != "count") offered.insert(name);
  }
  EXPECT_EQ(offered, with_value);
}

}  // namespace
}  // namespace tickmint::lease
