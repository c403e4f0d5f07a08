// Work jobs: the record of each handover of a project to a local agent, numbered wk-NNNNN.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>

#include "companion_files/companion_files.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "core/try.h"
#include "work/work.h"

namespace ostrel::work {

namespace {

// Stores job records in the work database and hands out their numbers. A new job takes either a
// usable id from its caller or the next one from a persistent counter, is written as sent, and is
// read back as JSON. Later changes load that JSON, patch it and write it back, so reading and
// updating share one set of keys. Numbers are allocated in their own transaction, finished before
// the job row is written, so a failed write leaves a gap and not a duplicate.
constexpr const char* kTarget = "ostrelai_lib::work::jobs";
// The order must match kKeys position by position: message_id, at index 5, comes out as messageId.
// A column added here also needs its key there and a higher loop bound in job_json.
constexpr const char* kColumns =
    "id, project_id, project_name, alias, channel_id, message_id, state, handover_text, ticket_id, error, created_at, "
    "updated_at";
constexpr const char* kKeys[] = {"id",    "projectId",    "projectName", "alias", "channelId", "messageId",
                                 "state", "handoverText", "ticketId",    "error", "createdAt", "updatedAt"};

OrderedJson job_json(const core::SqliteStatement& s) {
  OrderedJson j = OrderedJson::object();
  for (int i = 0; i < 12; ++i) j[kKeys[i]] = core::or_null(s.column_opt_text(i));
  return j;
}

// Keeps three outcomes apart: an error when the query fails, an empty optional when no row has the
// id, and the job otherwise.
Result<std::optional<OrderedJson>> find_work_job(SqliteDb& db, const std::string& id) {
  auto stmt = db.prepare(fmt::format("SELECT {} FROM work_jobs WHERE id = ?1", kColumns));
  if (!stmt) return std::unexpected(fmt::format("查派活记录失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("查派活记录失败：{}", row.error().text()));
  if (!*row) return std::optional<OrderedJson>();
  return std::optional<OrderedJson>(job_json(*stmt));
}

// True for empty text as well, so callers check the length themselves.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An id the page may keep: wk- and at least five digits, or a legacy wj- and 8 lower hex.
bool usable_job_id(std::string_view id) {
  // Eight characters are the prefix and five digits, as in "wk-00012". The number's size isn't
  // checked here, so an id too large for 64 bits is still usable although work_job_number gives
  // nothing for it.
  if (id.starts_with("wk-")) return id.size() >= 8 && all_digits(id.substr(3));
  if (id.size() == 11 && id.starts_with("wj-")) {
    return std::all_of(id.begin() + 3, id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  return false;
}

// Turns a JSON field back into a bindable value, with null becoming SQL NULL. Any other value must
// be a string, or get throws.
std::optional<std::string> opt_of(const OrderedJson& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

// Reads "wk-00042" as 42. Gives nothing for "wk-42", which has too few digits, for legacy wj- ids,
// and for numbers that don't fit in 64 bits.
std::optional<std::int64_t> work_job_number(std::string_view id) {
  if (!id.starts_with("wk-")) return std::nullopt;
  std::string_view rest = id.substr(3);
  if (rest.size() < 5 || !all_digits(rest)) return std::nullopt;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
  return n;
}

// Five digits is a minimum width: 7 becomes "wk-00007" and 123456 becomes "wk-123456", which
// work_job_number reads back.
std::string format_work_job_id(std::int64_t number) { return fmt::format("wk-{:05}", number); }

// Never fails: if the identities can't be read the list is empty, and only a malformed file is
// logged.
OrderedJson list_assignees(const fs::path& data_root) {
  OrderedJson out = OrderedJson::array();
  auto bots = companion_files::read_bot_identities(data_root);
  if (!bots) {
    // Never the text: the file holds the bots' tokens, and the reader says only where it broke.
    if (bots.error().fault == companion_files::StoredFault::Malformed) {
      log::warn(kTarget, "work_assignees: 解析 {} 失败：{}", core::display_path(bots.error().file),
                bots.error().detail);
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& [key, bot] : *bots) {
    std::string alias(core::trim(key));
    // Entries without an alias or a bot id are dropped, including those left blank by trimming.
    if (alias.empty() || !bot.bot_id) continue;
    std::string bot_id(core::trim(*bot.bot_id));
    if (bot_id.empty()) continue;
    found.emplace_back(alias, bot_id);
  }
  // Sorting by alias fixes the order shown. Aliases that become equal after trimming are both
  // kept, in the order they were read.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [alias, bot_id] : found) {
    OrderedJson a = OrderedJson::object();
    a["alias"] = alias;
    a["botId"] = bot_id;
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::string> allocate_work_job_id(const fs::path& root) {
  // One allocation of this process at a time: in rollback-journal mode many writers of
  // one process queueing on the file lock can starve each other past the busy timeout.
  // Other processes are kept apart by BEGIN IMMEDIATE below.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  OSTREL_TRY(db, open_work_db(root));
  auto tx = core::SqliteTransaction::begin(*db);
  if (!tx) return std::unexpected(fmt::format("开派活号事务失败：{}", tx.error().text()));
  // SQLite's LIKE ignores ASCII case and accepts any tail, so this is only a rough filter;
  // work_job_number below decides which ids count.
  auto used = db->prepare("SELECT id FROM work_jobs WHERE id LIKE 'wk-%'");
  if (!used) return std::unexpected(fmt::format("查已用派活号失败：{}", used.error().text()));
  // Stays 0 when no numbered job exists, so a fresh counter hands out wk-00001.
  std::int64_t highest = 0;
  while (true) {
    auto row = used->step();
    if (!row) return std::unexpected(fmt::format("读已用派活号失败：{}", row.error().text()));
    if (!*row) break;
    if (auto n = work_job_number(used->column_text(0))) highest = std::max(highest, *n);
  }
  // Runs one counter statement. The flag says whether it has a ?1 for the highest number in use;
  // the increment has none.
  auto step = [&](const char* sql, const char* what, bool bind) -> Result<void> {
    auto stmt = db->prepare(sql);
    if (!stmt) return std::unexpected(fmt::format("{}：{}", what, stmt.error().text()));
    if (bind) (void)stmt->bind_int64(1, highest);
    if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("{}：{}", what, r.error().text()));
    return {};
  };
  // Takes effect only the first time, when the counter row doesn't exist yet, and starts it at the
  // highest number in use.
  if (auto r = step("INSERT OR IGNORE INTO work_job_seq (id, last) VALUES (1, ?1)", "建派活号计数器失败", true); !r)
    return std::unexpected(r.error());
  // Lifts the counter past ids that callers supplied themselves. With the counter at 5 and
  // wk-00009 stored it becomes 9, and the next number is 10. A counter at 12 stays there, so
  // numbers of deleted jobs aren't given out again.
  if (auto r = step("UPDATE work_job_seq SET last = MAX(last, ?1) WHERE id = 1", "校准派活号计数器失败", true); !r)
    return std::unexpected(r.error());
  // At the largest 64-bit number the counter stops instead of turning into a float.
  if (auto r = step("UPDATE work_job_seq SET last = last + 1 WHERE id = 1 AND last < 9223372036854775807",
                    "取派活号失败", false);
      !r)
    return std::unexpected(r.error());
  // No changed row means the increment's limit held it back, so there is no number left to give.
  if (db->changes() != 1) return std::unexpected(std::string("取派活号失败：派活号已经用完"));
  auto read = db->prepare("SELECT last FROM work_job_seq WHERE id = 1");
  if (!read) return std::unexpected(fmt::format("读派活号失败：{}", read.error().text()));
  auto row = read->step();
  if (!row) return std::unexpected(fmt::format("读派活号失败：{}", row.error().text()));
  if (!*row) return std::unexpected(std::string("读派活号失败：计数器不见了"));
  std::int64_t number = read->column_int64(0);
  // The query has been stepped only once and still sits on its row; resetting it ends the read
  // before the commit.
  read->reset();
  if (auto r = tx->commit(); !r) return std::unexpected(fmt::format("存派活号失败：{}", r.error().text()));
  return format_work_job_id(number);
}

// Also serves to send a job again: a usable id that already exists updates its row instead of
// adding a second one.
Result<OrderedJson> add_work_job(const fs::path& root, const WorkJobInput& input) {
  std::string alias(core::trim(input.alias));
  if (alias.empty()) return std::unexpected(std::string("「交给谁」是空的：先选一个机器人"));
  if (core::trim(input.handover_text).empty()) return std::unexpected(std::string("交接消息是空的"));
  std::string now = now_iso8601();
  std::string id(core::trim(input.id.value_or("")));
  // A missing or malformed id is not an error; it is replaced by a newly allocated one, so callers
  // must use the id in the returned job.
  if (!usable_job_id(id)) {
    OSTREL_TRY(allocated, allocate_work_job_id(root));
    id = *allocated;
  }
  OSTREL_TRY(db, open_work_db(root));
  // On a repeated id the state goes back to sent and the error is cleared, while created_at and
  // ticket_id keep their stored values. Both timestamps share ?8, so they start out equal.
  auto stmt = db->prepare(
      "INSERT INTO work_jobs (id, project_id, project_name, alias, channel_id, message_id, state, handover_text, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'sent', ?7, ?8, ?8) "
      "ON CONFLICT(id) DO UPDATE SET project_id = excluded.project_id, project_name = excluded.project_name, "
      "alias = excluded.alias, channel_id = excluded.channel_id, message_id = excluded.message_id, "
      "handover_text = excluded.handover_text, state = 'sent', error = NULL, updated_at = excluded.updated_at");
  if (!stmt) return std::unexpected(fmt::format("写派活记录失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, id);
  (void)stmt->bind_text(2, input.project_id);
  (void)stmt->bind_text(3, input.project_name.value_or(""));
  (void)stmt->bind_text(4, alias);
  (void)stmt->bind_text(5, core::trim(input.channel_id));
  (void)stmt->bind_opt_text(6, input.message_id);
  (void)stmt->bind_text(7, input.handover_text);
  (void)stmt->bind_text(8, now);
  if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("写派活记录失败：{}", r.error().text()));
  // The job is read back instead of built from the input, because after a conflict the row holds
  // older values that the input doesn't have.
  OSTREL_TRY(found, find_work_job(*db, id));
  if (!*found) return std::unexpected(std::string("派活记录写完却读不回来"));
  return std::move(**found);
}

Result<OrderedJson> list_work_jobs(const fs::path& root, const std::optional<std::string>& project_id) {
  OSTREL_TRY(db, open_work_db(root));
  // A blank project id means no filter, the same as none at all.
  bool filtered = project_id && !core::trim(*project_id).empty();
  // Newest first; rowid decides between jobs with the same timestamp, putting the later insert
  // ahead.
  auto stmt = db->prepare(fmt::format("SELECT {} FROM work_jobs {} ORDER BY created_at DESC, rowid DESC", kColumns,
                                      filtered ? "WHERE project_id = ?1" : ""));
  if (!stmt) return std::unexpected(fmt::format("查派活记录失败：{}", stmt.error().text()));
  if (filtered) (void)stmt->bind_text(1, *project_id);
  OrderedJson out = OrderedJson::array();
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("读派活记录失败：{}", row.error().text()));
    if (!*row) break;
    out.push_back(job_json(*stmt));
  }
  return out;
}

// Only fields present in the patch change. The rest are written back as they were loaded, and
// updated_at moves even for an empty patch.
Result<OrderedJson> update_work_job(const fs::path& root, const std::string& id, const WorkJobPatch& patch) {
  OSTREL_TRY(db, open_work_db(root));
  OSTREL_TRY(found, find_work_job(*db, id));
  if (!*found) return std::unexpected(fmt::format("派活记录不存在：{}", id));
  OrderedJson job = std::move(**found);
  if (patch.state) {
    const std::string& s = *patch.state;
    // Checked before anything is written, so an unknown state leaves the record as it was. Any
    // listed state may follow any other.
    if (s != "sent" && s != "accepted" && s != "running" && s != "ready" && s != "failed") {
      return std::unexpected(fmt::format("state 只能是 sent/accepted/running/ready/failed，收到：{}", s));
    }
    job["state"] = s;
  }
  auto trimmed_or_null = [](const std::string& v) {
    std::string t(core::trim(v));
    return t.empty() ? OrderedJson(nullptr) : OrderedJson(t);
  };
  // A blank value clears the field to null, while an absent one leaves it alone.
  if (patch.message_id) job["messageId"] = trimmed_or_null(*patch.message_id);
  if (patch.ticket_id) job["ticketId"] = trimmed_or_null(*patch.ticket_id);
  if (patch.channel_id) {
    std::string t(core::trim(*patch.channel_id));
    // A blank channel id is ignored instead of clearing the field, because channelId is read below
    // as a plain string and null would throw.
    if (!t.empty()) job["channelId"] = t;
  }
  // Trimming only decides whether the error is blank; other text is stored with its spacing
  // intact.
  if (patch.error) job["error"] = core::trim(*patch.error).empty() ? OrderedJson(nullptr) : OrderedJson(*patch.error);
  job["updatedAt"] = now_iso8601();
  auto stmt = db->prepare(
      "UPDATE work_jobs SET state = ?1, message_id = ?2, ticket_id = ?3, channel_id = ?4, error = ?5, updated_at = ?6 "
      "WHERE id = ?7");
  if (!stmt) return std::unexpected(fmt::format("更新派活记录失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, job["state"].get<std::string>());
  (void)stmt->bind_opt_text(2, opt_of(job["messageId"]));
  (void)stmt->bind_opt_text(3, opt_of(job["ticketId"]));
  (void)stmt->bind_text(4, job["channelId"].get<std::string>());
  (void)stmt->bind_opt_text(5, opt_of(job["error"]));
  (void)stmt->bind_text(6, job["updatedAt"].get<std::string>());
  (void)stmt->bind_text(7, id);
  if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("更新派活记录失败：{}", r.error().text()));
  return job;
}

Result<bool> delete_work_job(const fs::path& root, const std::string& id) {
  OSTREL_TRY(db, open_work_db(root));
  auto stmt = db->prepare("DELETE FROM work_jobs WHERE id = ?1");
  if (!stmt) return std::unexpected(fmt::format("删派活记录失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, id);
  if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("删派活记录失败：{}", r.error().text()));
  // False means no job had this id, which is not treated as an error. The number counter isn't
  // touched.
  return db->changes() > 0;
}

}  // namespace ostrel::work
