// Reading ticket rows into records, and the small shared queries of the store.

#include <fmt/format.h>

#include "core/try.h"
#include "tickets/tickets.h"

namespace ostrel::tickets {

const std::string_view kTicketColumns =
    "id, short_no, title, task_text, scope, acceptance, requester, source_channel, source_msg_id, assignee, state, "
    "priority, attempt, max_attempts, created_at, updated_at, started_at, ended_at, summary, artifacts, last_error, "
    "last_error_code, idempotency_key, cost_usd, tokens_in, tokens_out, source_session, acceptance_sha256, "
    "pinned_assignee, verify_budget_secs, not_before, depends_on, source_channel_id, waived_at";

const std::string_view kBoardColumns =
    "id, short_no, title, requester, assignee, state, priority, attempt, max_attempts, created_at, updated_at, "
    "started_at, ended_at, summary, last_error, last_error_code, verify_budget_secs, not_before, depends_on, waived_at";
const int kBoardColumnCount = 20;

namespace {

std::string_view type_name(core::SqliteType type) {
  switch (type) {
    case core::SqliteType::Integer: return "Integer";
    case core::SqliteType::Real: return "Real";
    case core::SqliteType::Text: return "Text";
    case core::SqliteType::Blob: return "Blob";
    default: return "Null";
  }
}

StoreError column_type_error(const core::SqliteStatement& row, int column) {
  return StoreError{StoreError::Kind::Sqlite,
                    fmt::format("Invalid column type {} at index: {}, name: {}", type_name(row.column_type(column)),
                                column, row.column_name(column))};
}

// Typed reads by position: a NULL in a required column, or another storage class, fails.
struct Cell {
  const core::SqliteStatement& row;
  int column;

  StoreResult<std::string> text() const {
    if (row.column_type(column) != core::SqliteType::Text) return std::unexpected(column_type_error(row, column));
    return row.column_text(column);
  }
  StoreResult<std::optional<std::string>> opt_text() const {
    if (row.column_type(column) == core::SqliteType::Null) return std::optional<std::string>{};
    OSTREL_TRY(t, text());
    return std::optional<std::string>(std::move(*t));
  }
  StoreResult<std::int64_t> int64() const {
    if (row.column_type(column) != core::SqliteType::Integer) return std::unexpected(column_type_error(row, column));
    return row.column_int64(column);
  }
  StoreResult<std::optional<std::int64_t>> opt_int64() const {
    if (row.column_type(column) == core::SqliteType::Null) return std::optional<std::int64_t>{};
    OSTREL_TRY(v, int64());
    return std::optional<std::int64_t>(*v);
  }
  // REAL, or an INTEGER taken as a float.
  StoreResult<double> real() const {
    core::SqliteType type = row.column_type(column);
    if (type != core::SqliteType::Real && type != core::SqliteType::Integer)
      return std::unexpected(column_type_error(row, column));
    return row.column_double(column);
  }
};

StoreResult<core::SqliteStatement> prepare(core::SqliteDb& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(StoreError::sqlite(st.error()));
  return std::move(*st);
}

StoreResult<void> bind_text(core::SqliteStatement& st, int index, std::string_view value) {
  if (auto b = st.bind_text(index, value); !b) return std::unexpected(StoreError::sqlite(b.error()));
  return {};
}

StoreResult<void> bind_int(core::SqliteStatement& st, int index, std::int64_t value) {
  if (auto b = st.bind_int64(index, value); !b) return std::unexpected(StoreError::sqlite(b.error()));
  return {};
}

StoreResult<bool> step(core::SqliteStatement& st) {
  auto r = st.step();
  if (!r) return std::unexpected(StoreError::sqlite(r.error()));
  return *r;
}

StoreResult<TicketEvent> map_event_row(const core::SqliteStatement& row) {
  TicketEvent e;
  OSTREL_TRY_INTO(e.id, (Cell{row, 0}.int64()));
  OSTREL_TRY_INTO(e.ticket_id, (Cell{row, 1}.text()));
  OSTREL_TRY_INTO(e.at, (Cell{row, 2}.text()));
  OSTREL_TRY_INTO(e.kind, (Cell{row, 3}.text()));
  OSTREL_TRY_INTO(e.actor, (Cell{row, 4}.text()));
  std::string detail;
  OSTREL_TRY_INTO(detail, (Cell{row, 5}.text()));
  e.detail = lenient_json(detail);
  return e;
}

StoreResult<TicketRun> map_run_row(const core::SqliteStatement& row) {
  TicketRun r;
  OSTREL_TRY_INTO(r.id, (Cell{row, 0}.int64()));
  OSTREL_TRY_INTO(r.ticket_id, (Cell{row, 1}.text()));
  OSTREL_TRY_INTO(r.attempt, (Cell{row, 2}.int64()));
  OSTREL_TRY_INTO(r.worker, (Cell{row, 3}.text()));
  OSTREL_TRY_INTO(r.session_id, (Cell{row, 4}.text()));
  OSTREL_TRY_INTO(r.state, (Cell{row, 5}.text()));
  OSTREL_TRY_INTO(r.started_at, (Cell{row, 6}.text()));
  OSTREL_TRY_INTO(r.ended_at, (Cell{row, 7}.opt_text()));
  OSTREL_TRY_INTO(r.cost_usd, (Cell{row, 8}.real()));
  OSTREL_TRY_INTO(r.error, (Cell{row, 9}.opt_text()));
  return r;
}

StoreResult<TicketCheck> map_check_row(const core::SqliteStatement& row) {
  TicketCheck c;
  OSTREL_TRY_INTO(c.id, (Cell{row, 0}.int64()));
  OSTREL_TRY_INTO(c.ticket_id, (Cell{row, 1}.text()));
  OSTREL_TRY_INTO(c.attempt, (Cell{row, 2}.int64()));
  OSTREL_TRY_INTO(c.idx, (Cell{row, 3}.int64()));
  OSTREL_TRY_INTO(c.kind, (Cell{row, 4}.text()));
  std::optional<std::int64_t> ok;
  OSTREL_TRY_INTO(ok, (Cell{row, 5}.opt_int64()));
  if (ok) c.ok = *ok != 0;
  std::string detail;
  OSTREL_TRY_INTO(detail, (Cell{row, 6}.text()));
  c.detail = lenient_json(detail);
  OSTREL_TRY_INTO(c.checked_at, (Cell{row, 7}.text()));
  return c;
}

template <typename T, typename Map>
StoreResult<std::vector<T>> collect(core::SqliteDb& db, std::string_view sql, std::string_view id, Map map) {
  OSTREL_TRY(st, prepare(db, sql));
  OSTREL_CHECK(bind_text(*st, 1, id));
  std::vector<T> out;
  while (true) {
    OSTREL_TRY(more, step(*st));
    if (!*more) return out;
    OSTREL_TRY(item, map(*st));
    out.push_back(std::move(*item));
  }
}

// Derived fields of load_ticket and list_recent_tickets.
StoreResult<void> fill_derived(core::SqliteDb& db, Ticket& t) {
  OSTREL_TRY(accepted, ticket_user_accepted(db, t.id, t.attempt));
  t.user_accepted = *accepted;
  return fill_ticket_waits(db, t);
}

}  // namespace

bool is_terminal_state(std::string_view state) { return state == "ready" || state == "failed" || state == "cancelled"; }

core::Json lenient_json(std::string_view text) {
  auto parsed = core::parse_json(text);
  return parsed ? std::move(*parsed) : core::Json(nullptr);
}

std::string now_rfc3339() { return core::format_utc_rfc3339(std::chrono::system_clock::now()); }

StoreResult<Ticket> map_ticket_row(const core::SqliteStatement& row) {
  // Looked up by name, as a query may add or reorder columns; the search starts after the
  // last column found, so the usual order costs one comparison a field.
  const int count = row.column_count();
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) names.push_back(row.column_name(i));
  int next = 0;
  auto cell = [&](std::string_view name) -> StoreResult<Cell> {
    for (int k = 0; k < count; ++k) {
      int i = (next + k) % count;
      if (names[static_cast<std::size_t>(i)] == name) {
        next = i + 1;
        return Cell{row, i};
      }
    }
    return std::unexpected(StoreError{StoreError::Kind::Sqlite, fmt::format("Invalid column name: {}", name)});
  };
  Ticket t;
#define READ(field, how)                         \
  do {                                           \
    auto c_ = cell(#field);                      \
    if (!c_) return std::unexpected(c_.error()); \
    OSTREL_TRY_INTO(t.field, c_->how());         \
  } while (0)
#define READ_JSON(field)                         \
  do {                                           \
    auto c_ = cell(#field);                      \
    if (!c_) return std::unexpected(c_.error()); \
    std::string text_;                           \
    OSTREL_TRY_INTO(text_, c_->text());          \
    t.field = lenient_json(text_);               \
  } while (0)
  READ(id, text);
  READ(short_no, opt_int64);
  READ(title, text);
  READ(task_text, text);
  READ_JSON(scope);
  READ_JSON(acceptance);
  READ(requester, text);
  READ(source_channel, text);
  READ(source_msg_id, opt_text);
  READ(assignee, opt_text);
  READ(state, text);
  READ(priority, int64);
  READ(attempt, int64);
  READ(max_attempts, int64);
  READ(created_at, text);
  READ(updated_at, text);
  READ(started_at, opt_text);
  READ(ended_at, opt_text);
  READ(summary, opt_text);
  READ_JSON(artifacts);
  READ(last_error, opt_text);
  READ(last_error_code, opt_text);
  READ(idempotency_key, text);
  READ(cost_usd, real);
  READ(tokens_in, int64);
  READ(tokens_out, int64);
  READ(source_session, opt_text);
  READ(acceptance_sha256, opt_text);
  READ(pinned_assignee, opt_text);
  READ(verify_budget_secs, int64);
  READ(not_before, int64);
  READ(depends_on, opt_text);
  READ(source_channel_id, opt_text);
  READ(waived_at, opt_int64);
#undef READ
#undef READ_JSON
  return t;
}

StoreResult<Ticket> map_board_row(const core::SqliteStatement& row) {
  Ticket t;
  int column = 0;
  auto next = [&] { return Cell{row, column++}; };
  OSTREL_TRY_INTO(t.id, next().text());
  OSTREL_TRY_INTO(t.short_no, next().opt_int64());
  OSTREL_TRY_INTO(t.title, next().text());
  OSTREL_TRY_INTO(t.requester, next().text());
  OSTREL_TRY_INTO(t.assignee, next().opt_text());
  OSTREL_TRY_INTO(t.state, next().text());
  OSTREL_TRY_INTO(t.priority, next().int64());
  OSTREL_TRY_INTO(t.attempt, next().int64());
  OSTREL_TRY_INTO(t.max_attempts, next().int64());
  OSTREL_TRY_INTO(t.created_at, next().text());
  OSTREL_TRY_INTO(t.updated_at, next().text());
  OSTREL_TRY_INTO(t.started_at, next().opt_text());
  OSTREL_TRY_INTO(t.ended_at, next().opt_text());
  OSTREL_TRY_INTO(t.summary, next().opt_text());
  OSTREL_TRY_INTO(t.last_error, next().opt_text());
  OSTREL_TRY_INTO(t.last_error_code, next().opt_text());
  OSTREL_TRY_INTO(t.verify_budget_secs, next().int64());
  OSTREL_TRY_INTO(t.not_before, next().int64());
  OSTREL_TRY_INTO(t.depends_on, next().opt_text());
  OSTREL_TRY_INTO(t.waived_at, next().opt_int64());
  return t;
}

StoreResult<std::string> ticket_state_of(core::SqliteDb& db, std::string_view id) {
  OSTREL_TRY(st, prepare(db, "SELECT state FROM tickets WHERE id=?1"));
  OSTREL_CHECK(bind_text(*st, 1, id));
  OSTREL_TRY(row, step(*st));
  if (!*row) return std::unexpected(StoreError::refusal(fmt::format("工单 {} 不存在", id)));
  return Cell{*st, 0}.text();
}

StoreResult<void> fill_ticket_waits(core::SqliteDb& db, Ticket& t) {
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  t.waiting_delay_secs = t.not_before > now ? t.not_before - now : 0;
  t.depends_on_title.reset();
  if (!t.depends_on) return {};
  OSTREL_TRY(st, prepare(db, "SELECT title, state FROM tickets WHERE id=?1"));
  OSTREL_CHECK(bind_text(*st, 1, *t.depends_on));
  OSTREL_TRY(row, step(*st));
  if (!*row) return {};
  std::string title, state;
  OSTREL_TRY_INTO(title, (Cell{*st, 0}.text()));
  OSTREL_TRY_INTO(state, (Cell{*st, 1}.text()));
  if (!is_terminal_state(state)) t.depends_on_title = std::move(title);
  return {};
}

StoreResult<bool> ticket_user_accepted(core::SqliteDb& db, std::string_view id, std::int64_t attempt) {
  OSTREL_TRY(st, prepare(db,
                         "SELECT detail FROM ticket_events WHERE ticket_id=?1 AND kind='accepted' AND actor='user' "
                         "ORDER BY id DESC"));
  OSTREL_CHECK(bind_text(*st, 1, id));
  while (true) {
    OSTREL_TRY(row, step(*st));
    if (!*row) return false;
    auto detail = lenient_json(st->column_text(0));
    if (!detail.is_object()) continue;
    auto it = detail.find("attempt");
    // Only an integer counts: 2.0 is no attempt number.
    if (it == detail.end() || !it->is_number_integer()) continue;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
    if (it->get<std::int64_t>() == attempt) return true;
  }
}

StoreResult<std::vector<TicketEvent>> list_ticket_events(core::SqliteDb& db, std::string_view id) {
  return collect<TicketEvent>(
      db, "SELECT id, ticket_id, at, kind, actor, detail FROM ticket_events WHERE ticket_id=?1 ORDER BY id", id,
      map_event_row);
}

StoreResult<std::vector<TicketRun>> list_ticket_runs(core::SqliteDb& db, std::string_view id) {
  return collect<TicketRun>(
      db,
      "SELECT id, ticket_id, attempt, worker, session_id, state, started_at, ended_at, cost_usd, error\n"
      "FROM ticket_runs WHERE ticket_id=?1 ORDER BY id",
      id, map_run_row);
}

StoreResult<std::vector<TicketCheck>> list_ticket_checks(core::SqliteDb& db, std::string_view id) {
  return collect<TicketCheck>(db,
                              "SELECT id, ticket_id, attempt, idx, kind, ok, detail, checked_at FROM ticket_checks "
                              "WHERE ticket_id=?1 ORDER BY attempt, idx, id",
                              id, map_check_row);
}

StoreResult<std::vector<TicketEvent>> list_ticket_events(Store& store, std::string_view id) {
  auto locked = store.lock();
  return list_ticket_events(locked.db(), id);
}
StoreResult<std::vector<TicketRun>> list_ticket_runs(Store& store, std::string_view id) {
  auto locked = store.lock();
  return list_ticket_runs(locked.db(), id);
}
StoreResult<std::vector<TicketCheck>> list_ticket_checks(Store& store, std::string_view id) {
  auto locked = store.lock();
  return list_ticket_checks(locked.db(), id);
}

StoreResult<std::optional<Ticket>> load_ticket(Store& store, std::string_view id) {
  auto locked = store.lock();
  auto& db = locked.db();
  OSTREL_TRY(st, prepare(db, fmt::format("SELECT {} FROM tickets WHERE id=?1", kTicketColumns)));
  OSTREL_CHECK(bind_text(*st, 1, id));
  OSTREL_TRY(row, step(*st));
  if (!*row) return std::optional<Ticket>{};
  OSTREL_TRY(t, map_ticket_row(*st));
  st->reset();
  OSTREL_CHECK(fill_derived(db, *t));
  return std::optional<Ticket>(std::move(*t));
}

StoreResult<std::vector<Ticket>> list_recent_tickets(Store& store, std::int64_t limit) {
  auto locked = store.lock();
  auto& db = locked.db();
  OSTREL_TRY(
      out,
      ticket_rows(db, fmt::format("SELECT {} FROM tickets ORDER BY created_at DESC, id DESC LIMIT ?1", kTicketColumns),
                  {limit}));
  for (auto& t : *out) {
    OSTREL_CHECK(fill_derived(db, t));
  }
  return out;
}

StoreResult<std::uint64_t> count_recent_queued(Store& store, std::int64_t limit) {
  auto locked = store.lock();
  // The oldest of the newest `limit` comes from the creation index alone, the queued ones
  // at or after it from the state index: only queued tickets are read.
  auto st = prepare(locked.db(),
                    "SELECT count(*) FROM tickets INDEXED BY ix_tickets_live\n"
                    "WHERE state = 'queued' AND (created_at, id) >= (\n"
                    "  SELECT created_at, id FROM (\n"
                    "    SELECT created_at, id FROM tickets ORDER BY created_at DESC, id DESC LIMIT ?1)\n"
                    "  ORDER BY created_at ASC, id ASC LIMIT 1)");
  if (!st) return std::unexpected(st.error());
  if (auto b = bind_int(*st, 1, limit); !b) return std::unexpected(b.error());
  auto row = step(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError{StoreError::Kind::Sqlite, "Query returned no rows"});
  return static_cast<std::uint64_t>(st->column_int64(0));
}

StoreResult<std::int64_t> max_short_no(Store& store) {
  auto locked = store.lock();
  OSTREL_TRY(st, prepare(locked.db(), "SELECT COALESCE(MAX(short_no), 0) FROM tickets"));
  OSTREL_TRY(row, step(*st));
  if (!*row) return std::unexpected(StoreError{StoreError::Kind::Sqlite, "Query returned no rows"});
  return Cell{*st, 0}.int64();
}

StoreResult<std::optional<std::string>> meta_get(Store& store, std::string_view key) {
  auto locked = store.lock();
  OSTREL_TRY(st, prepare(locked.db(), "SELECT value FROM superagent_meta WHERE key=?1"));
  OSTREL_CHECK(bind_text(*st, 1, key));
  OSTREL_TRY(row, step(*st));
  if (!*row) return std::optional<std::string>{};
  OSTREL_TRY(v, Cell{*st, 0}.text());
  return std::optional<std::string>(std::move(*v));
}

StoreResult<void> meta_set(Store& store, std::string_view key, std::string_view value) {
  auto locked = store.lock();
  OSTREL_TRY(st, prepare(locked.db(),
                         "INSERT INTO superagent_meta(key, value) VALUES(?1, ?2)\n"
                         "ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
  OSTREL_CHECK(bind_text(*st, 1, key));
  OSTREL_CHECK(bind_text(*st, 2, value));
  if (auto r = st->run(); !r) return std::unexpected(StoreError::sqlite(r.error()));
  return {};
}

StoreResult<void> insert_ticket_event_at(core::SqliteDb& db, std::string_view ticket_id, std::string_view kind,
                                         std::string_view actor, std::string_view at, const core::Json& detail) {
  OSTREL_TRY(st, prepare(db, "INSERT INTO ticket_events (ticket_id, at, kind, actor, detail) VALUES (?1,?2,?3,?4,?5)"));
  std::string text = core::to_compact(detail);
  for (auto [i, v] : {std::pair{1, ticket_id}, {2, at}, {3, kind}, {4, actor}, {5, std::string_view(text)}}) {
    OSTREL_CHECK(bind_text(*st, i, v));
  }
  if (auto r = st->run(); !r) return std::unexpected(StoreError::sqlite(r.error()));
  return {};
}

StoreResult<void> append_ticket_event(core::SqliteDb& db, std::string_view ticket_id, std::string_view kind,
                                      std::string_view actor, const core::Json& detail) {
  return insert_ticket_event_at(db, ticket_id, kind, actor, now_rfc3339(), detail);
}

StoreResult<core::Json> collect_pending_checks(core::SqliteDb& db, std::string_view id, std::int64_t attempt) {
  OSTREL_TRY(st, prepare(db,
                         "SELECT idx, kind, detail FROM ticket_checks\n"
                         "WHERE ticket_id=?1 AND attempt=?2 AND ok IS NULL ORDER BY idx"));
  OSTREL_CHECK(bind_text(*st, 1, id));
  OSTREL_CHECK(bind_int(*st, 2, attempt));
  core::Json out = core::Json::array();
  while (true) {
    OSTREL_TRY(row, step(*st));
    if (!*row) return out;
    std::int64_t idx = 0;
    std::string kind, detail;
    OSTREL_TRY_INTO(idx, (Cell{*st, 0}.int64()));
    OSTREL_TRY_INTO(kind, (Cell{*st, 1}.text()));
    OSTREL_TRY_INTO(detail, (Cell{*st, 2}.text()));
    out.push_back(core::Json{{"detail", detail}, {"idx", idx}, {"kind", kind}});
  }
}

}  // namespace ostrel::tickets
