/*
 * Answers the page's ticket commands, from the board and ticket details to state changes, the
 * distill threshold and the supervisor's files. The board uses one connection kept for the
 * process, the other store commands open the store per call. Retry, accept, reject and waive go
 * through change_ticket, which checks and writes in one transaction and announces after the
 * commit. The two cancels change the store first, then have the daemon interrupt the worker's turn
 * and last give back its slot.
 */
#include "tickets/commands.h"

#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <variant>

#include "core/json_record.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "events/events.h"
#include "tickets/cancel.h"
#include "tickets/gateway_probe.h"
#include "tickets/runtime.h"
#include "tickets/tickets.h"

namespace ostrel::tickets {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::superagent::ui";
constexpr std::string_view kCancelLog = "ostrelai_lib::superagent::cancel";

std::unexpected<shell::PageError> fail(std::string text) { return std::unexpected(shell::PageError(std::move(text))); }
std::unexpected<shell::PageError> fail(const StoreError& e) { return fail(e.text()); }

// the page's records

DispatchPicture dispatch_picture() {
  // One snapshot feeds both lists, so they cannot disagree about a worker. A supervisor that
  // cannot be dispatched appears in neither list.
  WorkerProfiles profiles(core::data_root() / "config");
  auto snap = profiles.snapshot();
  DispatchPicture picture;
  for (const auto& alias : snap.workers) {
    // A name that cannot be one folder of a path never gets a ticket, so it is not shown as capable.
    if (is_dispatchable_worker(snap, alias) && is_safe_path_component(alias)) {
      picture.capable.push_back(alias);
      continue;
    }
    // Compared with the spaces trimmed on both sides; a blank alias matches no supervisor and is
    // listed as blocked.
    std::string_view trimmed = core::trim(alias);
    bool supervisor = false;
    for (const auto& s : snap.supervisors) supervisor = supervisor || (!trimmed.empty() && core::trim(s) == trimmed);
    if (supervisor) continue;
    auto level = snap.levels.find(alias);
    // A worker without a recorded level is shown as "supervised".
    picture.blocked.push_back({alias, level != snap.levels.end() ? level->second : "supervised"});
  }
  return picture;
}

// A ticket that has not started is measured from its creation, one that has not ended up to now. A
// timestamp that does not parse gives no duration rather than a wrong one.
std::optional<std::int64_t> duration_ms(const Ticket& t) {
  auto start = core::parse_rfc3339_millis(t.started_at ? *t.started_at : t.created_at);
  if (!start) return std::nullopt;
  std::int64_t end = 0;
  if (t.ended_at) {
    auto parsed = core::parse_rfc3339_millis(*t.ended_at);
    if (!parsed) return std::nullopt;
    end = *parsed;
  } else {
    end = core::now_millis();
  }
  // Never negative: if the clock was set back between start and end, the answer is 0.
  return end > *start ? end - *start : 0;
}

TicketSummary summary_of(Ticket t, std::optional<TicketEvent> last, const DispatchPicture& p) {
  // The ticket moves in first, so the lines below read it from the summary and not from `t`.
  TicketSummary summary{std::move(t), std::nullopt, false, std::move(last)};
  summary.duration_ms = duration_ms(summary.ticket);
  summary.waiting_for_worker = summary.ticket.state == "queued" && p.capable.empty();
  return summary;
}

// Prefixes every board column with the ticket table, as both joined tables have an id: "id, state"
// becomes "t.id, t.state". The six event columns follow directly, which is why the reader finds
// them from kBoardColumnCount on.
std::string listing_sql() {
  std::string select;
  std::string_view columns = kBoardColumns;
  while (!columns.empty()) {
    // For the last name find gives npos, and substr then takes the rest of the list.
    auto comma = columns.find(',');
    std::string_view name = core::trim(columns.substr(0, comma));
    if (!select.empty()) select += ", ";
    select += "t.";
    select += name;
    columns = comma == std::string_view::npos ? std::string_view() : columns.substr(comma + 1);
  }
  // The LEFT JOIN keeps a ticket without events, with nulls in the event columns. Live tickets are
  // listed beyond the limit too: with limit 50 and one older running ticket, 51 rows come back.
  // UNION drops those found by both halves.
  return "SELECT " + select +
         ",\n"
         "e.id, e.ticket_id, e.at, e.kind, e.actor, e.detail\n"
         "FROM tickets t\n"
         "LEFT JOIN ticket_events e\n"
         "ON e.id = (SELECT MAX(id) FROM ticket_events WHERE ticket_id = t.id)\n"
         // Each half reads its own index (the newest from ix_tickets_created, the live ones
         // from ix_tickets_live), so the listing costs the rows it shows, not the table.
         "WHERE t.rowid IN (\n"
         "  SELECT rowid FROM (SELECT rowid FROM tickets ORDER BY created_at DESC, id DESC LIMIT ?1)\n"
         "  UNION SELECT rowid FROM tickets WHERE state IN ('queued','running','verifying','waiting'))\n"
         "ORDER BY t.created_at DESC, t.id DESC";
}

// The board's connection, kept between listings: the page lists after every change, and a
// fresh open would read the schema and start from an empty page cache each time. It
// follows the file: another file at the path (or another data root) is opened afresh, and
// a commit by any other connection (the tool server's, the loop's, a command's) runs an
// open's upkeep again and recounts the table.
class BoardConnection {
 public:
  // `read(db, listing, total)` under the connection's lock, with the listing statement
  // prepared once and the table's row count as of the last commit seen.
  template <typename Read>
  shell::Answered<TicketListing> with(const fs::path& data_root, Read read) {
    std::lock_guard guard(mutex_);
    fs::path path = data_root / "superagent" / "tickets.db";
    struct stat st{};
    // Device and inode identify the file behind the path; a database replaced under the same name
    // differs here, and one that is gone fails the stat. Either way it is opened again.
    bool same = store_ && path == path_ && ::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    if (!same) {
      forget();
      auto opened = Store::open(data_root);
      if (!opened) return fail(fmt::format("打开工单库失败：{}", opened.error().text()));
      // Asked again after the open, since the first stat may have failed or described an earlier
      // file.
      if (::stat(path.c_str(), &st) != 0)
        return fail(fmt::format("打开工单库失败：io: {}", core::os_error_text(errno)));
      store_.emplace(std::move(*opened));
      path_ = path;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    // SQLite changes data_version when another connection commits, not for commits of this one, so
    // an equal number means that the kept count still holds.
    std::int64_t seen = -1;
    {
      // The inner block gives up the store's lock, because refresh below takes it itself.
      auto locked = store_->lock();
      auto version = statement(locked.db(), version_, "PRAGMA data_version");
      if (!version) return drop(version.error());
      auto row = (*version)->step();
      if (row && *row) seen = (*version)->column_int64(0);
      (*version)->reset();
      if (!row) return drop(StoreError::sqlite(row.error()));
    }
    if (!same || seen != data_version_) {
      // After a fresh open `same` is false, and the upkeep the open has just done is not repeated;
      // the rows are counted in both cases.
      if (auto r = refresh(same); !r) return drop(r.error());
      // `seen` was read before the refresh. A commit that lands in between gives another number at
      // the next listing and leads to another refresh.
      data_version_ = seen;
    }
    auto locked = store_->lock();
    auto listing = statement(locked.db(), listing_, listing_sql());
    if (!listing) return drop(listing.error());
    // The statement is reset afterwards even if `read` stopped halfway; otherwise the next listing
    // could not bind its limit.
    auto out = read(locked.db(), **listing, total_);
    (*listing)->reset();
    return out;
  }

 private:
  StoreResult<void> refresh(bool again) {
    if (again) {
      if (auto r = store_->refresh(); !r) return r;
    }
    auto locked = store_->lock();
    auto count = statement(locked.db(), count_, "SELECT count(*) FROM tickets");
    if (!count) return std::unexpected(count.error());
    auto row = (*count)->step();
    if (!row) {
      (*count)->reset();
      return std::unexpected(StoreError::sqlite(row.error()));
    }
    total_ = *row ? (*count)->column_int64(0) : 0;
    (*count)->reset();
    return {};
  }

  // Prepares into the given slot on first use and hands out a pointer into it, which holds until
  // forget() empties the slot.
  static StoreResult<core::SqliteStatement*> statement(core::SqliteDb& db, std::optional<core::SqliteStatement>& kept,
                                                       std::string_view sql) {
    if (!kept) {
      auto st = db.prepare(sql);
      if (!st) return std::unexpected(StoreError::sqlite(st.error()));
      kept.emplace(std::move(*st));
    }
    return &*kept;
  }

  // After a database error nothing of the connection is kept, so the next listing starts with a
  // fresh open instead of meeting the same broken state.
  std::unexpected<shell::PageError> drop(const StoreError& e) {
    forget();
    return fail(e);
  }

  // Statements before the connection they belong to.
  void forget() {
    version_.reset();
    count_.reset();
    listing_.reset();
    store_.reset();
    data_version_ = -1;
    total_ = 0;
  }

  // Held for the whole of with(), so two listings cannot step the same statement or replace the
  // connection under each other.
  std::mutex mutex_;
  fs::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::optional<Store> store_;
  // Declared after store_ on purpose of order: members are destroyed in reverse, so the statements
  // go before their connection here as well.
  std::optional<core::SqliteStatement> version_, count_, listing_;
  // The data_version of the last count; -1 stands for none yet.
  std::int64_t data_version_ = -1;
  std::int64_t total_ = 0;
};

// the state commands' common frame

struct Change {
  std::string new_state;
};

// Runs `body` in one IMMEDIATE transaction (it reads, then writes: a deferred one would
// fail at once if the tool server committed in between), commits, then announces.
template <typename Body>
shell::Answered<std::nullptr_t> change_ticket(const std::string& id, Body body) {
  // `body` gets the open database and returns the ticket's new state, or an error. On an error the
  // function returns before the commit, and nothing is announced.
  auto store = open_ticket_store_at_home();
  if (!store) return fail(store.error());
  std::string new_state;
  {
    auto locked = store->lock();
    auto& db = locked.db();
    auto tx = begin_transaction(db);
    if (!tx) return fail(tx.error());
    auto changed = body(db);
    if (!changed) return fail(changed.error());
    if (auto c = commit_transaction(*tx); !c) return fail(c.error());
    new_state = std::move(*changed);
  }
  // Sent after the commit and outside the lock, so a page that lists at once finds the new state
  // and does not wait for this command.
  emit_ticket_changed(id, new_state);
  return nullptr;
}

// The part of a ticket that the state commands decide on, read inside their transaction so that it
// cannot go stale before the write.
struct Row {
  std::string state;
  std::int64_t attempt = 0;
  std::int64_t max_attempts = 0;
  std::optional<std::string> last_error_code, last_error;
};

StoreResult<Row> read_row(core::SqliteDb& db, std::string_view id) {
  auto st = db.prepare("SELECT state, attempt, max_attempts, last_error_code, last_error FROM tickets WHERE id=?1");
  if (!st) return std::unexpected(StoreError::sqlite(st.error()));
  (void)st->bind_text(1, id);
  auto more = st->step();
  if (!more) return std::unexpected(StoreError::sqlite(more.error()));
  // An unknown id is a refusal with its own text, apart from a database error.
  if (!*more) return std::unexpected(StoreError::refusal(fmt::format("工单 {} 不存在", id)));
  Row r;
  r.state = st->column_text(0);
  r.attempt = st->column_int64(1);
  r.max_attempts = st->column_int64(2);
  // Null stays distinct from an empty text, so the waive event can record it as null.
  if (!st->column_is_null(3)) r.last_error_code = st->column_text(3);
  if (!st->column_is_null(4)) r.last_error = st->column_text(4);
  return r;
}

// supervisor files

constexpr std::string_view kPersonaFiles[] = {"AGENTS.md", "MEMORY.md", "SOUL.md", "TOOLS.md", "USER.md"};

// Resolves a path by its text alone: "/a/./b/../c" gives a, c, and a ".." above the top gives
// none. Links are not looked at, so the caller also compares resolved paths.
std::optional<std::vector<std::string>> normalize_parts(const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || s == "." || s == "/") continue;
    if (s == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(s));
  }
  return parts;
}

fs::path join_parts(const std::vector<std::string>& parts, std::size_t count) {
  fs::path out = "/";
  for (std::size_t i = 0; i < count; ++i) out /= parts[i];
  return out;
}

// Compares whole components, so /x/agents2 is not under /x/agents as it would be by text prefix.
// The size test comes first and keeps std::equal within `inner`.
bool strictly_under(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

using Fd = core::UniqueFd;

// Asks the kernel where an open folder lies now, which a path string kept from earlier could no
// longer tell.
std::optional<fs::path> fd_real_path(int fd) {
  std::error_code ec;
  auto p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return std::nullopt;
  return p;
}

struct FileWork {
  std::vector<std::string> written, skipped;
};

// Checks the target by its text, then by where it really lies, creates the missing folders step by
// step, checks the result again and writes the files relative to the open folder. An error on a
// later file leaves the earlier ones written.
std::expected<FileWork, std::string> write_supervisor_files(const fs::path& data_root, const std::string& target,
                                                            const std::map<std::string, std::string>& files) {
  if (files.empty()) return std::unexpected(std::string("设定包为空：服务端没有下发任何文件"));
  fs::path root = data_root / "config" / "agents";
  // Needed before normalize_parts, which drops the leading slash and would read "a/b" as "/a/b".
  if (target.empty() || target.front() != '/')
    return std::unexpected(fmt::format("目标目录必须是绝对路径：{}", target));
  auto root_parts = root.is_absolute() ? normalize_parts(root) : std::nullopt;
  auto target_parts = normalize_parts(target);
  if (!root_parts || !target_parts || !strictly_under(*target_parts, *root_parts)) {
    return std::unexpected(fmt::format("目标目录必须在 {} 之下（且不能是它本身），实际：{}", root.string(), target));
  }
  // The deepest folder that exists already: where it really lies is checked before
  // anything is created below it, and every folder below is made and entered without
  // following a link, so a link planted on the way cannot carry the writes elsewhere.
  std::size_t existing = target_parts->size();
  std::error_code ec;
  while (existing > 0 && !fs::exists(fs::symlink_status(join_parts(*target_parts, existing), ec))) --existing;
  // The walk above looks at links themselves, so a dangling link counts as existing, and canonical
  // then fails on it. For /d/config/agents/x/y with x missing, this is /d/config/agents.
  fs::path ancestor = join_parts(*target_parts, existing);
  auto real_ancestor = fs::canonical(ancestor, ec);
  if (ec) return std::unexpected(fmt::format("解析目标目录失败（{}）：{}", target, ec.message()));
  // Only at this depth does the root itself exist and can be resolved. If the root has yet to be
  // made, the check after the folder loop does this work.
  if (existing >= root_parts->size()) {
    auto real_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(fmt::format("解析机器人根目录失败（{}）：{}", root.string(), ec.message()));
    auto rr = normalize_parts(real_root), ra = normalize_parts(real_ancestor);
    // The root itself is accepted here, since the target's own folders may still be missing below
    // it.
    bool inside = rr && ra && (*ra == *rr || strictly_under(*ra, *rr));
    if (!inside) {
      return std::unexpected(
          fmt::format("目标目录（解析符号链接后）不在 {} 之下：{}", real_root.string(), real_ancestor.string()));
    }
  }
  Fd dir(::open(real_ancestor.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!dir) return std::unexpected(fmt::format("创建目标目录失败（{}）：{}", target, core::os_error_text(errno)));
  for (std::size_t i = existing; i < target_parts->size(); ++i) {
    const auto& name = (*target_parts)[i];
    // An existing name is no error: something else may have just made it. The openat below still
    // insists on a real folder and refuses a link.
    if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(fmt::format("创建目标目录失败（{}）：{}", target, core::os_error_text(errno)));
    }
    Fd next(::openat(dir.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
    if (!next) return std::unexpected(fmt::format("创建目标目录失败（{}）：{}", target, core::os_error_text(errno)));
    // From here on names are looked up in the folder just opened, so renaming a folder higher up
    // does not redirect the next step.
    dir = std::move(next);
  }
  // Repeated on the folder actually reached. This covers a root created by the loop and anything
  // moved meanwhile, and now the target must lie strictly inside.
  auto real_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(fmt::format("解析机器人根目录失败（{}）：{}", root.string(), ec.message()));
  auto real_target = fd_real_path(dir.get());
  if (!real_target) return std::unexpected(fmt::format("解析目标目录失败（{}）：{}", target, "fd"));
  auto rr = normalize_parts(real_root), rt = normalize_parts(*real_target);
  if (!rr || !rt || !strictly_under(*rt, *rr)) {
    return std::unexpected(
        fmt::format("目标目录（解析符号链接后）不在 {} 之下：{}", real_root.string(), real_target->string()));
  }
  FileWork work;
  for (const auto& [name, content] : files) {
    // Matched by exact spelling: "agents.md" is not on the list and ends up among the skipped.
    bool listed = std::find(std::begin(kPersonaFiles), std::end(kPersonaFiles), name) != std::end(kPersonaFiles);
    if (listed) {
      fs::path shown = fs::path(target) / name;
      struct stat st{};
      // A missing file makes fstatat fail and passes on to be created.
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(fmt::format("目标文件是符号链接，拒绝写入：{}", shown.string()));
      }
      Fd current(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (current) {
        std::string bytes;
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(current.get(), buffer, sizeof buffer)) > 0)
          bytes.append(buffer, static_cast<std::size_t>(n));
        // Unchanged content is left alone, so the file keeps its modification time. A read error
        // ends with n below 0 and leads to a rewrite, not a skip.
        if (n == 0 && bytes == content) {
          work.skipped.push_back(name);
          continue;
        }
      }
      Fd out(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!out) {
        // O_NOFOLLOW answers ELOOP if a link took the name after the test above, so the answer is
        // the same as there.
        if (errno == ELOOP) return std::unexpected(fmt::format("目标文件是符号链接，拒绝写入：{}", shown.string()));
        return std::unexpected(
            fmt::format("写入「{}」失败（{}）：{}", name, shown.string(), core::os_error_text(errno)));
      }
      std::size_t done = 0;
      // write may take fewer bytes than offered, so the loop goes on from `done`; an interrupted
      // call is simply repeated.
      while (done < content.size()) {
        ssize_t w = ::write(out.get(), content.data() + done, content.size() - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(
              fmt::format("写入「{}」失败（{}）：{}", name, shown.string(), core::os_error_text(errno)));
        }
        done += static_cast<std::size_t>(w);
      }
      work.written.push_back(name);
    } else if (core::ascii_iequals(name, "identity.md")) {
      log::info(kLog, "supervisor_apply_files: 跳过 {}（身份由创建流程写）", "IDENTITY.md");
      work.skipped.push_back(name);
    } else {
      // An unexpected name does not fail the package: it is logged and reported as skipped, and
      // the other files are still written.
      log::event(log::Level::Warn, kLog, "supervisor_apply_files: 跳过白名单外的文件名", {log::text("file", name)});
      work.skipped.push_back(name);
    }
  }
  log::event(log::Level::Info, kLog, "总管设定包已落盘（来源：服务端接口）",
             {log::display("written", std::to_string(work.written.size())),
              log::display("skipped", std::to_string(work.skipped.size()))});
  return work;
}

}  // namespace

void install_ticket_changed_emitter(const shell::AppHandle& app) {
  // The handle is captured by value, as the hook is called long after this function has returned.
  auto emit = [app](std::string event, core::OrderedJson payload) { app.emit(std::move(event), std::move(payload)); };
  install_ticket_hook(app::make_ticket_changed_emitter(emit));
}

shell::Answered<TicketListing> cmd_ticket_list(std::optional<std::int64_t> limit) {
  // Early in a run the service may still be putting back what a kill left running.
  ticket_service_start().wait();
  static auto* board = new BoardConnection();  // lives for the process
  // Taken before the board's lock, so reading the worker profiles does not hold up another
  // listing.
  auto picture = dispatch_picture();
  return board->with(
      core::data_root(),
      [&](core::SqliteDb& db, core::SqliteStatement& st, std::int64_t total) -> shell::Answered<TicketListing> {
        // Without a limit the page gets the newest 50, plus the live ones. SQLite takes a negative
        // limit as none.
        if (auto b = st.bind_int64(1, limit.value_or(50)); !b) return fail(StoreError::sqlite(b.error()));
        // Rows are collected first and completed later, so the further queries of
        // fill_ticket_waits do not run while this statement is half read.
        std::vector<std::pair<Ticket, std::optional<TicketEvent>>> rows;
        while (true) {
          auto more = st.step();
          if (!more) return fail(StoreError::sqlite(more.error()));
          if (!*more) break;
          auto t = map_board_row(st);
          if (!t) return fail(t.error());
          std::optional<TicketEvent> event;
          const int base = kBoardColumnCount;
          // The event's id is null exactly when the join found no event for the ticket.
          if (!st.column_is_null(base)) {
            TicketEvent e;
            e.id = st.column_int64(base);
            e.ticket_id = st.column_text(base + 1);
            e.at = st.column_text(base + 2);
            e.kind = st.column_text(base + 3);
            e.actor = st.column_text(base + 4);
            e.detail = lenient_json(st.column_text(base + 5));
            event = std::move(e);
          }
          rows.emplace_back(std::move(*t), std::move(event));
        }
        st.reset();
        TicketListing listing;
        listing.tickets.reserve(rows.size());
        for (auto& [t, event] : rows) {
          // Must come before summary_of, which moves the ticket away.
          if (auto w = fill_ticket_waits(db, t); !w) return fail(w.error());
          listing.tickets.push_back(summary_of(std::move(t), std::move(event), picture));
        }
        // Moved only after the loop, because summary_of reads the capable workers for every row.
        listing.dispatch = std::move(picture);
        listing.total = total;
        return listing;
      });
}

shell::Answered<TicketDetail> cmd_ticket_detail(std::string id) {
  auto store = open_ticket_store_at_home();
  if (!store) return fail(store.error());
  auto ticket = load_ticket(*store, id);
  if (!ticket) return fail(ticket.error());
  if (!*ticket) return fail(fmt::format("没有这张工单：{}", id));
  auto picture = dispatch_picture();
  auto events = list_ticket_events(*store, id);
  if (!events) return fail(events.error());
  std::optional<TicketEvent> last;
  // A copy, as the whole list goes into the answer as well.
  if (!events->empty()) last = events->back();
  auto checks = list_ticket_checks(*store, id);
  if (!checks) return fail(checks.error());
  auto runs = list_ticket_runs(*store, id);
  if (!runs) return fail(runs.error());
  return TicketDetail{summary_of(std::move(**ticket), std::move(last), picture), std::move(*checks), std::move(*events),
                      std::move(*runs)};
}

shell::Answered<std::nullptr_t> cmd_ticket_retry(std::string id) {
  return change_ticket(id, [&](core::SqliteDb& db) -> StoreResult<std::string> {
    auto row = read_row(db, id);
    if (!row) return std::unexpected(row.error());
    if (row->state != "waiting" && row->state != "failed") {
      return std::unexpected(StoreError::refusal(fmt::format("只有等待或失败的工单能重试（现在是 {}）", row->state)));
    }
    // This failure cannot be retried, though "failed" passed the test above.
    if (row->last_error_code == "command_denied") {
      return std::unexpected(StoreError::refusal("这张单是命令被拦下失败，重试还是同一条命令，不会再跑"));
    }
    std::string now = now_rfc3339();
    // Puts the ticket back as if unclaimed: worker, times and last error are cleared. The attempt
    // count stays, which is why the limit may have to grow below.
    if (auto u = run_bound(db,
                           "UPDATE tickets SET state='queued', assignee=NULL, started_at=NULL, ended_at=NULL,\n"
                           "last_error=NULL, last_error_code=NULL, updated_at=?1 WHERE id=?2",
                           {now, id});
        !u) {
      return std::unexpected(u.error());
    }
    // A ticket with no attempt left would be queued but never claimed: give it one more.
    if (row->attempt >= row->max_attempts) {
      if (auto u = run_bound(db, "UPDATE tickets SET max_attempts=?1 WHERE id=?2", {row->attempt + 1, id}); !u) {
        return std::unexpected(u.error());
      }
    }
    if (auto e = append_ticket_event(db, id, "retried", "user", core::Json{{"from", row->state}}); !e) {
      return std::unexpected(e.error());
    }
    return std::string("queued");
  });
}

shell::Answered<std::nullptr_t> cmd_ticket_accept(std::string id) {
  return change_ticket(id, [&](core::SqliteDb& db) -> StoreResult<std::string> {
    auto row = read_row(db, id);
    if (!row) return std::unexpected(row.error());
    if (row->state != "waiting" && row->state != "failed") {
      return std::unexpected(
          StoreError::refusal(fmt::format("只有等待核验或失败的工单才能确认完成（当前 {}）", row->state)));
    }
    // Collected for the current attempt before the update; the event then records which open
    // checks were waived by accepting.
    auto pending = collect_pending_checks(db, id, row->attempt);
    if (!pending) return std::unexpected(pending.error());
    std::string now = now_rfc3339();
    if (auto u = run_bound(db,
                           "UPDATE tickets SET state='ready', ended_at=?1, updated_at=?1,\n"
                           "last_error=NULL, last_error_code=NULL WHERE id=?2",
                           {now, id});
        !u) {
      return std::unexpected(u.error());
    }
    core::Json detail{{"attempt", row->attempt}, {"from", row->state}, {"waived", std::move(*pending)}};
    if (auto e = append_ticket_event(db, id, "accepted", "user", detail); !e) return std::unexpected(e.error());
    return std::string("ready");
  });
}

shell::Answered<std::nullptr_t> cmd_ticket_reject(std::string id, std::string reason) {
  std::string trimmed(core::trim(reason));
  // Refused before the store is opened, so a blank reason changes nothing.
  if (trimmed.empty()) return fail(std::string("判为未完成必须写一句原因"));
  return change_ticket(id, [&](core::SqliteDb& db) -> StoreResult<std::string> {
    auto state = ticket_state_of(db, id);
    if (!state) return std::unexpected(state.error());
    // Narrower than accept: a ticket that has already failed is refused here.
    if (*state != "waiting") {
      return std::unexpected(StoreError::refusal(fmt::format("只有等待人工核验的工单才能判未完成（当前 {}）", *state)));
    }
    std::string now = now_rfc3339();
    // The code differs from command_denied, so a ticket rejected by hand can still be retried.
    if (auto u = run_bound(db,
                           "UPDATE tickets SET state='failed', last_error=?1, last_error_code='manual_reject',\n"
                           "ended_at=?2, updated_at=?2 WHERE id=?3",
                           {trimmed, now, id});
        !u) {
      return std::unexpected(u.error());
    }
    if (auto e = append_ticket_event(db, id, "rejected", "user", core::Json{{"reason", trimmed}}); !e) {
      return std::unexpected(e.error());
    }
    return std::string("failed");
  });
}

shell::Answered<std::nullptr_t> cmd_ticket_waive(std::string id, std::string actor, std::string reason) {
  std::string who(core::trim(actor));
  // A blank actor stands for the page's own user, who needs no entry in the supervisor table.
  if (who.empty()) who = "ostrel";
  if (who != "ostrel") {
    auto [table, status] = parse_supervisor_table(supervisors_json_path(core::data_root()));
    (void)status;
    // Any other actor must equal a supervisor's alias exactly; only the actor's own spaces were
    // trimmed.
    bool found =
        std::any_of(table.slots.begin(), table.slots.end(), [&](const SupervisorSlot& s) { return s.alias == who; });
    if (!found) return fail(fmt::format("「{}」不是总管，没有作废验收的权限", who));
  }
  std::string why(core::trim(reason));
  if (why.empty()) why = "人工点击作废（未填写理由）";
  return change_ticket(id, [&](core::SqliteDb& db) -> StoreResult<std::string> {
    auto row = read_row(db, id);
    if (!row) return std::unexpected(row.error());
    if (row->state != "failed") {
      return std::unexpected(StoreError::refusal(fmt::format("只有失败的工单能作废验收（现在是 {}）", row->state)));
    }
    // One instant gives both the text and the whole seconds, so ended_at, waived_at and the event
    // agree.
    auto instant = std::chrono::system_clock::now();
    std::string t = core::format_utc_rfc3339(instant);
    std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count();
    // The numbers and not the order in the text bind the values: waived_at takes ?3, the seconds,
    // and the id is ?2.
    if (auto u = run_bound(db,
                           "UPDATE tickets SET state='ready', ended_at=?1, updated_at=?1,\n"
                           "waived_at=?3, last_error=NULL, last_error_code=NULL WHERE id=?2",
                           {t, id, s});
        !u) {
      return std::unexpected(u.error());
    }
    // The update has just cleared the last error in the table, so the event keeps the values read
    // before it; null stands for none.
    core::Json detail{{"actor", who},
                      {"at", t},
                      {"attempt", row->attempt},
                      {"from", "failed"},
                      {"last_error", core::or_null<core::Json>(row->last_error)},
                      {"last_error_code", core::or_null<core::Json>(row->last_error_code)},
                      {"note", "验收作废，转人工核验（验收条件本身未被修改）"},
                      {"reason", why}};
    if (auto e = insert_ticket_event_at(db, id, "verification_waived", who, t, detail); !e) {
      return std::unexpected(e.error());
    }
    return std::string("ready");
  });
}

shell::Answered<DistillConfig> cmd_distill_config_get() {
  auto store = open_ticket_store_at_home();
  if (!store) return fail(store.error());
  return DistillConfig{read_distill_every_n(*store)};
}

shell::Answered<DistillConfig> cmd_distill_config_set(std::int64_t every_n) {
  auto store = open_ticket_store_at_home();
  if (!store) return fail(store.error());
  // Both bounds are themselves allowed.
  if (every_n < kDistillMin || every_n > kDistillMax) {
    return fail(
        fmt::format("保存蒸馏阈值失败：蒸馏阈值必须是 {}–{} 之间的整数，收到 {}", kDistillMin, kDistillMax, every_n));
  }
  if (auto set = meta_set(*store, "distill_every_n", std::to_string(every_n)); !set) {
    return fail(fmt::format("保存蒸馏阈值失败：{}", set.error().text()));
  }
  // Answers with what the store now gives and not with the argument.
  return DistillConfig{read_distill_every_n(*store)};
}

shell::Answered<SupervisorFilesWritten> cmd_supervisor_apply_files(std::string target_dir,
                                                                   std::map<std::string, std::string> files) {
  auto work = write_supervisor_files(core::data_root(), target_dir, files);
  if (!work) return fail(std::move(work.error()));
  return SupervisorFilesWritten{std::move(work->written), std::move(work->skipped)};
}

// The page's two ways to stop a ticket: cancel one that waits (queued or waiting), and
// force-cancel one whatever it does. Both close its open runs, interrupt the worker's
// turn in the daemon and give the worker's slot back.

core::Task<shell::Answered<std::nullptr_t>> cmd_ticket_cancel(std::string id) {
  // The store work blocks, so it leaves the coroutine's thread. The id is copied into the job,
  // which runs elsewhere.
  auto job = [id] { return cancel_waiting(id); };
  auto sessions = co_await core::run_blocking(std::move(job));
  if (!sessions) co_return fail(sessions.error());
  // Announced before the daemon is asked: the ticket is already cancelled in the store, and a slow
  // abort must not delay the page.
  emit_ticket_changed(id, "cancelled");
  // Named before the await: g++ 12 destroys a temporary argument of a co_await twice.
  auto endpoint = current_abort_endpoint();
  auto outcomes = co_await abort_worker_turn(std::move(endpoint), std::move(*sessions));
  // A failed interruption is logged and the answer stays a success, because the cancel has been
  // committed.
  for (const auto& [session, outcome] : outcomes) {
    if (interrupted(outcome)) continue;
    log::event(log::Level::Warn, kCancelLog, "取消后打断回合没成功（工人可能还在跑）",
               {log::text("ticket", id), log::text("session", session), log::text("status", outcome)});
  }
  // Done whatever the abort's outcome was; otherwise the slot would stay taken by a cancelled
  // ticket.
  if (cancel_inflight_run(id))
    log::event(log::Level::Debug, kCancelLog, "取消后已回收工人名额", {log::text("ticket", id)});
  co_return nullptr;
}

core::Task<shell::Answered<ForceCancelAnswer>> cmd_ticket_force_cancel(std::string id) {
  auto endpoint = current_abort_endpoint();
  auto job = [id] { return cancel_forced(id); };
  auto cancelled = co_await core::run_blocking(std::move(job));
  if (!cancelled) co_return fail(cancelled.error());
  auto sessions = cancelled->sessions;
  auto outcomes = co_await abort_worker_turn(std::move(endpoint), std::move(sessions));
  std::vector<std::string> failures;
  for (const auto& [session, outcome] : outcomes) {
    // Keeps the session with its outcome, so both the warning and the ticket's event can name the
    // turn that did not stop.
    if (!interrupted(outcome)) failures.push_back(fmt::format("{}（{}）", session, outcome));
  }
  std::optional<std::string> warning;
  if (!failures.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "、" : "") + failures[i];
    // Goes out with a successful answer: the ticket is cancelled, but the page can tell the user
    // that the worker may still be running.
    warning = fmt::format("打断工人那一轮没成功：{}；工人可能还在跑，这一轮的产物可能不完整", joined);
    auto record = [id, failures] { return record_abort_failures(id, failures); };
    // A value here is the error of the recording itself. It is logged and does not turn the cancel
    // into a failure.
    if (auto e = co_await core::run_blocking(std::move(record))) {
      log::event(log::Level::Warn, kCancelLog, "打断失败，且失败留痕也写不进去",
                 {log::text("ticket", id), log::display("error", *e)});
    }
  }
  if (cancel_inflight_run(id))
    log::event(log::Level::Debug, kCancelLog, "强制中止后已回收工人名额", {log::text("ticket", id)});
  // Unlike the plain cancel, announced last, so a page that reloads the ticket also finds a
  // recorded abort failure.
  emit_ticket_changed(id, "cancelled");
  co_return ForceCancelAnswer{cancelled->from, std::move(warning)};
}

}  // namespace ostrel::tickets
