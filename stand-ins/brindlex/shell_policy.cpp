/*
 * Judges a shell command by its text alone, without running it. high_risk_command searches the raw
 * line for known patterns, while forbidden_path_named splits it into words and compares each, read
 * as a path, with the banned folders. The path check works on absolute normalised paths:
 * expand_home and clean prepare both sides, and at_or_under compares them.
 */
#include "shell_policy.h"

#include "core/paths.h"

#include <regex>

namespace brindlex {

namespace fs = std::filesystem;

bool high_risk_command(const std::string& command) {
  // Compiled once, on the first call, and then shared by later calls.
  static const std::vector<std::regex> patterns = [] {
    std::vector<std::regex> out;
    // The first pattern wants the program at the start or after an operator: "ls; sudo id"
    // matches, "echo sudo" does not. The rm patterns skip earlier options, so "rm -f -r x" matches
    // too.
    for (const char* p : {
             R"((^|[;&|(]\s*)(sudo|su|doas|mkfs(\.\w+)?|dd|shutdown|reboot|poweroff|halt|init)(\s|$))",
             R"(\brm\s+(-\S*\s+)*-\S*[rR])",
             R"(\brm\s+(-\S*\s+)*--recursive)",
             R"(\bchmod\s+(-\S+\s+)*0?777\b)",
             R"(\b(curl|wget)\b[^|]*\|\s*(ba|z|da)?sh\b)",
             R"(>\s*/dev/(sd|nvme|hd))",
             R"(:\(\)\s*\{)",
         }) {
      out.emplace_back(p, std::regex::ECMAScript | std::regex::optimize);
    }
    return out;
  }();
  for (const std::regex& p : patterns) {
    if (std::regex_search(command, p)) return true;
  }
  return false;
}

namespace {

// The words of a command line: split at white space and at the shell's operators, with
// quotes removed and a backslash keeping the next character.
std::vector<std::string> shell_words(std::string_view command) {
  std::vector<std::string> out;
  std::string cur;
  // Kept apart from `cur` so that a quoted empty argument still counts as a word.
  bool in_word = false;
  char quote = 0;
  auto end_word = [&] {
    if (in_word) out.push_back(cur);
    cur.clear();
    in_word = false;
  };
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < command.size()) {
        // Taking the next character here keeps an escaped quote from ending the string. Inside
        // single quotes a backslash is an ordinary character.
        cur += command[++i];
      } else {
        cur += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\' && i + 1 < command.size()) {
      cur += command[++i];
      in_word = true;
    } else if (std::string_view(" \t\r\n;&|()<>`").find(c) != std::string_view::npos) {
      end_word();
    } else {
      cur += c;
      in_word = true;
    }
  }
  // Flushes the last word, even when its quote was left open.
  end_word();
  return out;
}

std::string expand_home(std::string_view word, const std::string& home) {
  for (std::string_view prefix : {"${HOME}", "$HOME", "~"}) {
    if (!word.starts_with(prefix)) continue;
    std::string_view rest = word.substr(prefix.size());
    // The prefix must be the whole word or be followed by a slash: with home /home/u, "~/x"
    // becomes /home/u/x, while "~bob" and "$HOMEX" stay as they are.
    if (rest.empty() || rest.front() == '/') return home + std::string(rest);
  }
  return std::string(word);
}

// Absolute, normalised, without a trailing separator.
fs::path clean(const fs::path& p) {
  fs::path out = ostrel::core::absolute_normal(p);
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

bool at_or_under(const fs::path& target, const fs::path& folder) {
  if (target == folder) return true;
  // Compares whole components, not characters: against /a, /a/b gives "b" and counts, while /ab
  // gives "../ab" and does not. Both paths must have gone through clean.
  fs::path rel = target.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

std::optional<std::string> forbidden_path_named(std::string_view command, const std::vector<std::string>& forbidden,
                                                const std::vector<fs::path>& own, const fs::path& cwd,
                                                const std::string& home) {
  if (forbidden.empty()) return std::nullopt;
  std::vector<fs::path> banned;
  for (const std::string& f : forbidden) {
    std::string expanded = expand_home(f, home);
    // An entry still relative after expansion is ignored.
    if (fs::path(expanded).is_absolute()) banned.push_back(clean(expanded));
  }
  std::vector<fs::path> mine;
  for (const fs::path& o : own) {
    if (o.empty()) continue;
    mine.push_back(clean(o));
    // Own folders are kept in both forms because candidates are tested in both; otherwise a
    // workspace reached through a link would not be recognised.
    mine.push_back(clean(ostrel::core::canonical_lenient(o)));
  }
  std::vector<std::string> candidates;
  for (const std::string& word : shell_words(command)) {
    candidates.push_back(word);
    // An option's or an assignment's value: --file=/etc/passwd, DIR=~/.ssh.
    if (std::size_t eq = word.find('='); eq != std::string::npos) candidates.push_back(word.substr(eq + 1));
  }
  for (const std::string& word : candidates) {
    if (word.empty()) continue;
    fs::path p = expand_home(word, home);
    if (p.is_relative()) p = cwd / p;
    // As written and with links resolved: a link out of the workspace is no way round.
    for (const fs::path& form : {clean(p), clean(ostrel::core::canonical_lenient(p))}) {
      bool inside_own = false;
      for (const fs::path& m : mine) inside_own = inside_own || at_or_under(form, m);
      // Own folders win over banned ones that contain them. This skips one form only: a workspace
      // link into a banned folder passes as written but is caught once resolved.
      if (inside_own) continue;
      for (const fs::path& b : banned) {
        if (at_or_under(form, b)) return word;
      }
    }
  }
  return std::nullopt;
}

}  // namespace brindlex
