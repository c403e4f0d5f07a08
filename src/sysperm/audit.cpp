/*
 * Builds the audit list of system permission changes and sudo commands and turns it into JSON.
 * sysperm_audit reads the program's own grant log first, then sudo's lines from the journal or,
 * when that fails, from auth.log. Both kinds become AuditEntry values, which are merged, sorted by
 * time and cut to the limit. The parsers take plain text and touch no files, so they can be used
 * apart from the system.
 */
#include "sysperm/internal.h"

#include "core/fs.h"
#include "core/json_record.h"
#include "core/process.h"
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

namespace ostrel::sysperm {

namespace {

// An unknown code is shown as it stands; the result then points into the argument and lives no
// longer than it.
std::string_view label_of(std::string_view code) {
  if (code == "GRANT") return "开启系统权限";
  if (code == "REVOKE") return "撤销系统权限";
  if (code == "GRANT_FAILED") return "开启失败";
  if (code == "REVOKE_FAILED") return "撤销失败";
  return code;
}

// Text that is not valid UTF-8 is treated like an unreadable file, which keeps broken bytes out of
// the entries.
std::optional<std::string> read_utf8(const std::filesystem::path& path) {
  auto text = core::read_file(path);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

bool has_marker(std::string_view line) {
  const std::string lower = core::ascii_lower(line);
  return lower.find("sudo") != std::string::npos || lower.find("command=") != std::string::npos;
}

AuditEntry sudo_entry(std::string_view line) {
  AuditEntry e;
  std::string_view command = line;
  if (auto at = line.find("COMMAND="); at != std::string_view::npos) {
    // 8 is the length of "COMMAND=". A line such as "T1 host sudo: COMMAND=/bin/ls -l" gives the
    // command "/bin/ls -l" and the time "T1"; with no such marker the whole line is the command.
    command = line.substr(at + 8);
  } else if (auto lower_at = core::ascii_lower(line).find("command="); lower_at != std::string::npos) {
    command = line.substr(lower_at + 8);
  }
  e.command = std::string(core::trim(command));
  std::size_t start = 0;
  while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
  std::size_t end = start;
  while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
  e.time = std::string(line.substr(start, end - start));
  e.raw = std::string(line);
  e.kind = "exec";
  return e;
}

}  // namespace

// Expects time, code and detail split by tabs; further tabs stay in the detail. "T1",
// "GRANT_FAILED", "timeout" gives kind "grant" and the command "开启失败 — timeout". A line with no
// tab is refused, and one with no second tab has an empty detail.
std::optional<AuditEntry> parse_grant_log_line(std::string_view line) {
  auto first = line.find('\t');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view time = line.substr(0, first);
  std::string_view rest = line.substr(first + 1);
  auto second = rest.find('\t');
  std::string_view code = second == std::string_view::npos ? rest : rest.substr(0, second);
  std::string_view detail = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
  AuditEntry e;
  e.time = std::string(time);
  // The prefix also covers REVOKE_FAILED; every other code, known or not, is filed as a grant.
  e.kind = code.starts_with("REVOKE") ? "revoke" : "grant";
  e.command = fmt::format("{} — {}", label_of(code), detail);
  e.raw = std::string(line);
  return e;
}

std::vector<AuditEntry> parse_sudo_records(std::string_view text, std::size_t limit) {
  // The newest matches are the last ones: a log file is read from its start.
  std::deque<AuditEntry> kept;
  for (std::string_view line : core::split_lines(text)) {
    if (!has_marker(line)) continue;
    kept.push_back(sudo_entry(line));
    // Never holds more than one entry beyond the limit, however long the text. A limit of 0 still
    // keeps one entry here; sysperm_audit drops it in its final cut.
    if (kept.size() > std::max<std::size_t>(limit, 1)) kept.pop_front();
  }
  return {kept.begin(), kept.end()};
}

std::vector<AuditEntry> sysperm_audit(std::size_t limit) {
  std::vector<AuditEntry> entries;
  if (auto text = read_utf8(sysperm_data_dir() / "sysperm-grant.log")) {
    auto lines = core::split_lines(*text);
    // The comparison guards the unsigned subtraction: 5 lines with limit 3 start at 2, and 2 lines
    // start at 0. Lines are counted before parsing, so unparsable ones use up places.
    const std::size_t from = lines.size() > limit ? lines.size() - limit : 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (auto e = parse_grant_log_line(lines[i])) entries.push_back(std::move(*e));
    }
  }
  core::SpawnSpec spec;
  spec.argv = {"journalctl", "_COMM=sudo", "--no-pager", "-o", "short-iso", "-n", std::to_string(limit)};
  // With a known grant time, the journal is asked only for sudo's lines since then; "@" marks
  // seconds since the epoch.
  if (auto state = read_state(); state && state->granted_at) {
    spec.argv.push_back("--since");
    spec.argv.push_back(fmt::format("@{}", *state->granted_at));
  }
  core::CaptureOptions options;
  options.timeout = std::chrono::seconds(30);
  auto journal = core::run_capture(std::move(spec), options);
  std::vector<AuditEntry> sudo;
  // A journal that succeeds with no matching lines is a full answer, and auth.log is not read
  // then.
  if (journal && journal->status.success()) {
    sudo = parse_sudo_records(core::utf8_lossy(journal->out), limit);
  } else if (auto auth = read_utf8(system_path("/var/log/auth.log"))) {
    // No journal (or none that answers): the classic log still holds sudo's lines.
    sudo = parse_sudo_records(*auth, limit);
  }
  entries.insert(entries.end(), std::make_move_iterator(sudo.begin()), std::make_move_iterator(sudo.end()));
  // Times are compared as strings, larger first. Entries with equal times keep the order they were
  // added in, so the grant log's come before sudo's.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const AuditEntry& a, const AuditEntry& b) { return a.time > b.time; });
  // Cut after the merge, since each source may bring up to the limit: with 100, as many as 200
  // entries are sorted and the first 100 kept.
  if (entries.size() > limit) entries.resize(limit);
  return entries;
}

namespace {

// The quoted names are the keys in the JSON, so changing one changes what its readers see.
constexpr core::JsonRecord kAuditEntryJson{
    core::Field{"time", &AuditEntry::time},
    core::Field{"command", &AuditEntry::command},
    core::Field{"raw", &AuditEntry::raw},
    core::Field{"kind", &AuditEntry::kind},
};

}  // namespace

core::OrderedJson audit_entries_json(const std::vector<AuditEntry>& entries) {
  return kAuditEntryJson.list_of(entries);
}

}  // namespace ostrel::sysperm
