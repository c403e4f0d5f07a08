/*
 * Runs the file exchange through which agents ask the user for credentials. Each tick lists the
 * folder, turns new request files into pending groups, announces them to the page, then closes
 * abandoned groups and answers expired ones with a timeout. An id moves from the pending tables to
 * the answered table, from which its response is written again while the request file remains. The
 * tick holds the state's mutex from start to end, and its helpers rely on that instead of locking
 * themselves. Files that fail a check are renamed out of the way, and old leftovers are swept
 * last.
 */
#include "credentials/requests.h"

#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/program_folders.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/try.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

namespace ostrel::credentials {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::cred_requests";

using core::FieldKind;
using core::RecordField;

constexpr std::array<std::string_view, 3> kKinds = {"site", "mail", "otp"};
// read_request takes the values by position, f[0] to f[8], so the order here and there must agree.
// The optional "step" is not in the table; read_request checks it by hand.
constexpr std::array kRequestFields = {
    RecordField{"id", FieldKind::String},
    RecordField{"host", FieldKind::String},
    RecordField{"kind", FieldKind::String, kKinds},
    RecordField{"username", FieldKind::OptionalString},
    RecordField{"reason", FieldKind::OptionalString},
    RecordField{"created_at_ms", FieldKind::U64},
    RecordField{"timeout_ms", FieldKind::U64},
    RecordField{"task_id", FieldKind::OptionalString},
    RecordField{"tool", FieldKind::OptionalString},
};
constexpr core::RecordShape kRequestShape{"CredRequest", kRequestFields, false};

void warn(std::string message, std::initializer_list<log::Field> fields) {
  log::event(log::Level::Warn, kLog, std::move(message), fields);
}

// Upper-case hex digits are refused, so one id has one spelling in file names and table keys.
bool is_request_id(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_request_name(std::string_view name) {
  // 41 is 4 for "req-", 32 for the id and 5 for ".json". The length is tested first, so the substr
  // stays in range.
  return name.size() == 41 && name.starts_with("req-") && name.ends_with(".json") && is_request_id(name.substr(4, 32));
}

std::optional<std::string> optional_text(const core::Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

// The names of the folder's entries, or the listing's error text.
std::expected<std::vector<std::string>, std::string> list_names(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(core::os_error_text(errno));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;  // the end, or an entry that cannot be read: the listing ends
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.push_back(core::utf8_lossy(name));
  }
  ::closedir(d);
  return names;
}

void quarantine_request_file(const fs::path& path, const std::string& name, std::string_view why) {
  fs::path bad = path;
  // With ".bad" after ".json" the name no longer matches the filter of the tick or of the sweep,
  // so the file is reported once and then left alone. An earlier file of that name is replaced.
  bad += ".bad";
  if (::rename(path.c_str(), bad.c_str()) == 0) {
    warn("cred-requests: file quarantined", {log::text("file", name), log::text("why", std::string(why))});
  } else {
    warn("cred-requests: quarantine failed",
         {log::text("file", name), log::text("why", std::string(why)), log::text("error", core::os_error_text(errno))});
  }
}

// The request, or the text of the first check it fails.
std::expected<CredRequest, std::string> read_request(const fs::path& path, const std::string& name) {
  // At most 1 MiB (1 << 20 bytes) is asked for, which bounds what one request can make the watcher
  // load.
  auto bytes = core::read_file(path, 1 << 20);
  if (!bytes)
    return std::unexpected(fmt::format("cannot read {}: {}", name, core::os_error_text(bytes.error().value())));
  auto value = core::parse_strict_json(*bytes);
  // The reader's message never quotes the file: an agent may have put a secret in it.
  if (!value) return std::unexpected(fmt::format("invalid json in {}: {}", name, value.error().text_without_values()));
  if (!value->is_object()) return std::unexpected(fmt::format("request {} is not a json object", name));
  // The key alone is enough to refuse the request, even with a null value.
  if (value->contains("secret"))
    return std::unexpected(fmt::format("request {} carries a secret field; refused", name));
  // Shared by the record check and the step check; it names the file but neither the field nor its
  // value.
  std::string mismatch = fmt::format("invalid request {}: field type mismatch", name);
  auto fields = core::parse_record(*bytes, kRequestShape);
  if (!fields) return std::unexpected(mismatch);
  auto& f = *fields;
  CredRequest r;
  r.id = f[0].get<std::string>();
  r.host = f[1].get<std::string>();
  r.kind = f[2].get<std::string>();
  r.username = optional_text(f[3]);
  r.reason = optional_text(f[4]);
  r.created_at_ms = f[5].get<std::uint64_t>();
  r.timeout_ms = f[6].get<std::uint64_t>();
  r.task_id = optional_text(f[7]);
  r.tool = optional_text(f[8]);
  // A missing or null step leaves r.step unset. The range is tested before the narrowing cast,
  // which would otherwise turn 4294967296 into 0.
  if (auto step = value->find("step"); step != value->end() && !step->is_null()) {
    if (!step->is_number_unsigned() || step->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(mismatch);
    }
    r.step = static_cast<std::uint32_t>(step->get<std::uint64_t>());
  }
  // The tables and the response file names are built on this id, so its form is checked before the
  // request is accepted.
  if (!is_request_id(r.id)) return std::unexpected(fmt::format("invalid request {}: bad id", name));
  OSTREL_CHECK(validate_host(r.host));
  if (r.username) {
    OSTREL_CHECK(validate_username(*r.username));
  }
  return r;
}

// Supplies the prompt text when a request gives no usable reason. "site" has no branch of its own
// and takes the last line.
std::string default_reason(std::string_view kind, std::string_view host) {
  if (kind == "mail") return fmt::format("任务需要 {} 的邮箱授权码", host);
  if (kind == "otp") return fmt::format("任务需要 {} 的二次验证码", host);
  return fmt::format("任务需要 {} 的账号密码", host);
}

// False covers three cases: no emitter is set, the emitter reports that nobody listens, or it
// threw a std::exception. Catching here keeps a failing page from ending the tick halfway. Only
// announce uses the result.
bool emit_or_warn(const CredEmitter& emit, std::string event, core::OrderedJson payload, std::string_view failure) {
  try {
    return emit && emit(std::move(event), std::move(payload));
  } catch (const std::exception& e) {
    warn(std::string(failure), {log::text("error", e.what())});
    return false;
  }
}

void announce(PendingGroup& group, const CredEmitter& emit) {
  // A false result leaves the group unannounced, and the next tick tries again.
  group.announced =
      emit_or_warn(emit, "cred:request", cred_request_event(group.request), "cred-requests: emit cred:request failed");
}

core::OrderedJson timeout_payload(const std::string& host, const std::string& id, const std::string& kind) {
  core::OrderedJson j = core::OrderedJson::object();
  j["host"] = host;
  j["id"] = id;
  j["kind"] = kind;
  return j;
}

// lstat looks at the entry itself, so a link whose target is missing still counts as present.
bool exists_nofollow(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs again on each tick for a request file that is still there, so the tests that need no file
// content come first. An id already answered, pending or with a response on disk returns before
// the file is read.
void process_request_file(const fs::path& dir, const std::string& name, CredRequestState& state,
                          const CredEmitter& emit, std::uint64_t now_ms) {
  fs::path path = dir / name;
  if (!is_request_name(name)) return quarantine_request_file(path, name, "bad file name");
  std::string id = name.substr(4, 32);

  // The requester has not removed its file yet, so the answer is written once more in case the
  // earlier write failed or the file was lost. A spent entry no longer has its secret, so it
  // cannot be repeated.
  if (auto answered = state.answered.find(id); answered != state.answered.end()) {
    if (answered->second.spent) return;
    if (auto written = write_response_file(dir, answered->second.response); !written) {
      warn("cred-requests: replay response failed", {log::text("error", written.error()), log::text("id", id)});
    }
    return;
  }
  if (state.pending_ids.contains(id)) return;
  // Answered before a restart and not yet collected: the answer is on disk, nothing to ask.
  if (exists_nofollow(dir / response_file_name(id))) return;

  auto request = read_request(path, name);
  if (!request) {
    warn("cred-requests: bad request quarantined", {log::text("error", request.error()), log::text("file", name)});
    return quarantine_request_file(path, name, "bad request");
  }
  CredRequest r = std::move(*request);
  // Clipping happens before the request is stored, so the page event built from the group carries
  // the shortened, cleaned texts.
  if (r.reason) r.reason = clip_request_text(*r.reason, 512);
  if (r.task_id) r.task_id = clip_request_text(*r.task_id, 128);
  if (r.tool) r.tool = clip_request_text(*r.tool, 64);
  // Zero means the default: 0 becomes 120,000 ms, while 2,000,000 is cut to 900,000.
  r.timeout_ms = r.timeout_ms == 0 ? kDefaultRequestTimeoutMs : std::min(r.timeout_ms, kLongestRequestTimeoutMs);
  // The tables use the id from the file name and the page event uses the one from the content. If
  // they differed, an answer from the page would not find its request.
  if (r.id != id) {
    warn("cred-requests: id mismatch with file name", {log::text("file", name)});
    return quarantine_request_file(path, name, "id mismatch");
  }

  // Counts from the tick that first reads the file, not from created_at_ms, so a program restart
  // begins the wait anew. The comparison avoids overflow: a sum beyond the 64-bit range becomes
  // the largest value instead of wrapping to a deadline long past.
  std::uint64_t deadline = now_ms > std::numeric_limits<std::uint64_t>::max() - r.timeout_ms
                               ? std::numeric_limits<std::uint64_t>::max()
                               : now_ms + r.timeout_ms;
  std::string key = request_group_key(r);
  // A matching request joins the open prompt without a second event. ids and paths must grow
  // together, because time_out_group pairs them by index.
  if (auto group = state.pending.find(key); group != state.pending.end()) {
    group->second.ids.push_back(id);
    group->second.paths.push_back(path);
    // The most impatient member decides for all: a request due at 5000 that joins a group due at
    // 3000 leaves it at 3000.
    group->second.deadline_ms = std::min(group->second.deadline_ms, deadline);
    state.pending_ids[id] = key;
    return;
  }
  // `announced` is left at its default of false here, and announce sets it from the outcome.
  auto& group = state.pending[key] = PendingGroup{r, {id}, {path}, deadline};
  state.pending_ids[id] = key;
  announce(group, emit);
}

}  // namespace

bool withdraw_if_requester_gone(const fs::path& dir, const fs::path& request_path, const std::string& id) {
  // Only ENOENT shows that the requester removed its file. After any other failure the answer
  // stays on disk. The response must be written before this call, or there would be nothing yet to
  // withdraw.
  if (::unlink(request_path.c_str()) == 0 || errno != ENOENT) return false;
  ::unlink((dir / response_file_name(id)).c_str());
  return true;
}

namespace {

void time_out_group(const fs::path& dir, CredRequestState& state, const std::string& key, const CredEmitter& emit,
                    std::uint64_t now_ms) {
  // Taking the group out first means its ids can be handled without the map changing under the
  // loop. take_pending_group leaves pending_ids alone, so each id is erased below.
  auto group = take_pending_group(state, key);
  if (!group) return;
  for (std::size_t i = 0; i < group->ids.size(); ++i) {
    const std::string& id = group->ids[i];
    CredResponseFile response{
        id, ResponseStatus::Timeout, group->request.host, group->request.username, std::nullopt, std::nullopt, now_ms};
    if (auto written = write_response_file(dir, response); !written) {
      warn("cred-requests: write timeout response failed", {log::text("error", written.error()), log::text("id", id)});
    }
    withdraw_if_requester_gone(dir, group->paths[i], id);
    state.pending_ids.erase(id);
    // Remembering the timeout matters when the request file could not be removed: the next tick
    // then repeats this response instead of prompting the user again.
    record_answered(state, id, now_ms, std::move(response));
    emit_or_warn(emit, "cred:request:timeout", timeout_payload(group->request.host, id, group->request.kind),
                 "cred-requests: emit cred:request:timeout failed");
  }
}

// A group none of whose request files is left: its requester gave up, so nobody waits
// for an answer. The prompt closes without one.
void drop_abandoned_groups(CredRequestState& state, const CredEmitter& emit) {
  // Keys are gathered first because take_pending_group erases from the map this loop walks. The
  // expiry step in cred_request_tick does the same.
  std::vector<std::string> abandoned;
  for (const auto& [key, group] : state.pending) {
    // One remaining request file keeps the whole group open, even if the other requesters have
    // left.
    if (std::none_of(group.paths.begin(), group.paths.end(), exists_nofollow)) abandoned.push_back(key);
  }
  for (const auto& key : abandoned) {
    auto group = take_pending_group(state, key);
    if (!group) continue;
    for (const auto& id : group->ids) {
      state.pending_ids.erase(id);
      // Reuses the timeout event to close the prompt. No response is written and nothing goes into
      // the answered table, since nobody is left to read it.
      emit_or_warn(emit, "cred:request:timeout", timeout_payload(group->request.host, id, group->request.kind),
                   "cred-requests: emit cred:request:timeout failed");
    }
  }
}

// Replays need the secret only while the request file exists.
void spend_collected_answers(const fs::path& dir, CredRequestState& state) {
  for (auto& [id, entry] : state.answered) {
    // Answers without a secret, such as timeouts, are skipped and can still be repeated until the
    // tick drops them.
    if (entry.spent || !entry.response.secret) continue;
    if (exists_nofollow(dir / request_file_name(id))) continue;
    entry.response.secret.reset();
    // Without this mark, a request file that appeared again under the same id would get a response
    // with its secret missing.
    entry.spent = true;
  }
}

// The writer of a ".req-<id>.json.tmp-<pid>-<seq>" or ".res-…" file (`write_exchange_file`).
std::optional<std::uint32_t> exchange_temp_writer(std::string_view name) {
  if (!name.starts_with(".req-") && !name.starts_with(".res-")) return std::nullopt;
  return core::temp_sibling_writer(name);
}

void sweep(const fs::path& dir, std::uint64_t now_ms) {
  // A failed listing just ends the sweep; it runs again with the next tick.
  auto names = list_names(dir);
  if (!names) return;
  for (const auto& name : *names) {
    // A write killed between its temporary file and the rename leaves the temporary
    // behind; once its writer is gone nobody finishes or removes it.
    if (auto writer = exchange_temp_writer(name)) {
      if (core::remove_ended_temp(dir / name, *writer)) {
        warn("cred-requests: temporary file of an ended write removed", {log::text("file", name)});
      }
      continue;
    }
    bool response = name.starts_with("res-") && name.ends_with(".json");
    bool request = name.starts_with("req-") && name.ends_with(".json");
    // Quarantined files end in ".bad" and fail both tests, so they remain for inspection.
    if (!response && !request) continue;
    fs::path path = dir / name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::int64_t mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    // Keeps the unsigned subtraction from wrapping. A file dated ahead of the clock has age 0, so
    // with now at 1000 and a file time of 1500 it is kept; one dated before 1970 counts as now_ms
    // old.
    std::uint64_t age = mtime_ms < 0 ? now_ms
                        : static_cast<std::uint64_t>(mtime_ms) >= now_ms
                            ? 0
                            : now_ms - static_cast<std::uint64_t>(mtime_ms);
    // The limits are strict: a response aged exactly 900,000 ms stays for now. Requests get twice
    // as long, 1,800,000 ms.
    if (response && age > kSweepResponseAgeMs) {
      ::unlink(path.c_str());
      warn("cred-requests: orphan response swept", {log::text("file", name)});
    } else if (request && age > kSweepRequestAgeMs) {
      ::unlink(path.c_str());
      warn("cred-requests: stale request removed", {log::text("file", name)});
    }
  }
}

}  // namespace

fs::path cred_requests_dir() { return core::cred_requests_folder(); }

std::expected<void, std::string> ensure_cred_requests_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), core::os_error_text(ec.value())));
  struct stat st{};
  // create_directories is content with a link that leads to a folder, so the entry itself is
  // examined with lstat before its owner and mode are trusted.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), core::os_error_text(errno)));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("cannot create {}: not a real folder (a link or a file)", dir.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("cannot create {}: owned by another user (uid {})", dir.string(), st.st_uid));
  }
  // The mask includes the setuid, setgid and sticky bits, so a mode of 02700 is also reset to
  // 0700.
  if ((st.st_mode & 07777) == 0700) return {};
  while (::chmod(dir.c_str(), 0700) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(fmt::format("cannot chmod 700 {}: {}", dir.string(), core::os_error_text(errno)));
  }
  return {};
}

std::string clip_request_text(std::string_view text, std::size_t limit) {
  // Repairing the text first lets the loop below rely on lead bytes to find where each character
  // ends.
  std::string valid = core::utf8_lossy(text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < valid.size() && kept < limit;) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::string_view ch(valid.data() + i, std::min(len, valid.size() - i));
    i += ch.size();
    // Dropped characters are not counted against the limit: "a", a line break, "bc" with a limit
    // of 2 gives "ab".
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080 to U+009F are C2 80 .. C2 9F in UTF-8.
    if (ch.size() == 2 && c == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F) continue;
    out.append(ch);
    ++kept;
  }
  return out;
}

std::string request_group_key(const CredRequest& r) {
  // Host "Host-A" without a username and with kind "otp" gives "host-a||otp". An absent username
  // cannot be confused with an empty one, because validate_username refuses the latter.
  return fmt::format("{}|{}|{}", core::ascii_lower(r.host), r.username.value_or(""), r.kind);
}

CredRequestState& init_cred_request_state() {
  static CredRequestState state;
  return state;
}

std::optional<PendingGroup> find_pending_group(const CredRequestState& state, const std::string& key) {
  auto it = state.pending.find(key);
  if (it == state.pending.end()) return std::nullopt;
  // Returns a copy, so the result stays valid after the group leaves the table.
  return it->second;
}

// Moves the group out and erases its entry, but the ids in pending_ids remain. The caller must
// erase them, or process_request_file would go on treating them as pending.
std::optional<PendingGroup> take_pending_group(CredRequestState& state, const std::string& key) {
  auto it = state.pending.find(key);
  if (it == state.pending.end()) return std::nullopt;
  PendingGroup group = std::move(it->second);
  state.pending.erase(it);
  return group;
}

void record_answered(CredRequestState& state, const std::string& id, std::uint64_t answered_ms,
                     CredResponseFile response) {
  // Replaces an earlier entry for the same id and starts it as not spent.
  state.answered[id] = AnsweredEntry{answered_ms, std::move(response), false};
}

core::OrderedJson cred_request_event(const CredRequest& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = r.id;
  j["kind"] = r.kind;
  j["host"] = r.host;
  // Optional fields are left out when unset rather than sent as null; the reason is always
  // present.
  if (r.username) j["username"] = *r.username;
  // Only white space is no reason at all.
  bool has_reason = r.reason && !core::trim(*r.reason).empty();
  j["reason"] = has_reason ? *r.reason : default_reason(r.kind, r.host);
  if (r.task_id) j["taskId"] = *r.task_id;
  if (r.step) j["step"] = *r.step;
  if (r.tool) j["tool"] = *r.tool;
  return j;
}

void cred_request_tick(const fs::path& dir, CredRequestState& state, const CredEmitter& emit, std::uint64_t now_ms) {
  // Held through the file work as well, so an answer from the page cannot interleave with a tick
  // and waits for it to finish.
  std::lock_guard lock(state.mutex);
  // Checked on each tick, so a folder deleted while the program runs is made again and one whose
  // mode was changed gets 0700 back.
  if (auto ok = ensure_cred_requests_dir(dir); !ok) {
    warn("cred-requests: directory unavailable", {log::text("error", ok.error()), log::text("dir", dir.string())});
    return;
  }
  auto names = list_names(dir);
  if (!names) {
    warn("cred-requests: read_dir failed", {log::text("error", names.error()), log::text("dir", dir.string())});
    return;
  }
  std::vector<std::string> requests;
  for (auto& n : *names) {
    if (n.starts_with("req-") && n.ends_with(".json")) requests.push_back(std::move(n));
  }
  // readdir promises no order. Sorting makes it predictable which of several new requests opens a
  // group and so supplies the prompt's reason.
  std::sort(requests.begin(), requests.end());
  for (const auto& name : requests) process_request_file(dir, name, state, emit, now_ms);
  // Also retries a group whose first announcement failed earlier in this same tick.
  for (auto& [key, group] : state.pending) {
    if (!group.announced) announce(group, emit);
  }

  // Goes before the expiry step, so a group whose requesters have all left is closed without
  // timeout responses being written for it.
  drop_abandoned_groups(state, emit);
  std::vector<std::string> expired;
  for (const auto& [key, group] : state.pending) {
    // Strict, so a group with deadline 5000 still waits at 5000 and expires at 5001.
    if (group.deadline_ms < now_ms) expired.push_back(key);
  }
  for (const auto& key : expired) time_out_group(dir, state, key, emit, now_ms);

  std::erase_if(state.answered, [&](const auto& item) {
    std::uint64_t at = item.second.answered_ms;
    // If the clock was set back, the age counts as 0 and the entry stays; a plain subtraction
    // would wrap and drop it at once.
    return (now_ms > at ? now_ms - at : 0) >= kKeepAnsweredMs;
  });
  spend_collected_answers(dir, state);
  sweep(dir, now_ms);
}

void start_cred_request_watcher(CredEmitter emit) {
  static std::atomic<bool> started{false};
  // The flag is set before the folder is checked and is not cleared on failure, so a second call
  // does not retry.
  if (started.exchange(true)) return;
  fs::path dir = cred_requests_dir();
  if (auto ok = ensure_cred_requests_dir(dir); !ok) {
    warn("cred-requests: directory unavailable, credential prompts disabled",
         {log::text("error", ok.error()), log::text("dir", dir.string())});
    return;
  }
  log::event(log::Level::Info, kLog, "cred-requests: watcher started", {log::text("dir", dir.string())});
  // The thread outlives this function and may hold this reference because the state is a static
  // object, not a local one.
  CredRequestState& state = init_cred_request_state();
  // Its own thread: a tick reads and writes files while it holds the state.
  std::thread([dir, &state, emit = std::move(emit)] {
    // The steady clock paces the loop, so changes to the system time don't disturb the period;
    // deadlines and file ages use the now_ms value read afresh for each tick.
    auto next = std::chrono::steady_clock::now();
    while (true) {
      cred_request_tick(dir, state, emit, now_ms());
      // A late tick is followed by the next a full period later, never by a burst.
      next = std::max(next + std::chrono::milliseconds(kTickPeriodMs), std::chrono::steady_clock::now());
      std::this_thread::sleep_until(next);
    }
  }).detach();
}

}  // namespace ostrel::credentials
