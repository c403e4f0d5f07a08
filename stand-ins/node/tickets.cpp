// The tickets tool server, as the daemon starts it for an agent:
//   node .../ostrel-tickets/mcp-server.js --db D/superagent/tickets.db --loop D/superagent/loop.json
//        --agent ostrel --version 2.0.3
// Line-delimited JSON-RPC 2.0 on stdio (protocol 2024-11-05) with the tools ticket_create
// and notify_user. A ticket is inserted sealed, numbered and stamped in one BEGIN
// IMMEDIATE transaction; its attachments and manifest are in place before the commit.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <span>
#include <string>

#include "core/atomic_bytes.h"
#include "core/crypto.h"
#include "core/http.h"
#include "core/json.h"
#include "core/redact.h"
#include "core/sqlite.h"
#include "core/time.h"
#include "scripts.h"
#include "tickets/outcome.h"
#include "tickets/tickets.h"
#include "tickets/verify.h"

namespace node_standin {

namespace {

namespace fs = std::filesystem;
using ostrel::core::Json;
namespace core = ostrel::core;
namespace sa = ostrel::tickets;

constexpr std::int64_t kFreshMs = 10'000;

// Filled from the command line. Only db has to be given: without loop no heartbeat can be read,
// agent is the requester when a call names none, and an empty version is reported as "0".
struct Options {
  fs::path db, loop;
  std::string agent = "ostrel";
  std::string version;
};

// Thrown by the handlers for bad arguments and failed work alike. The request loop catches it and
// sends the text back as a result with isError true, so one failed call does not end the server.
struct ToolError {
  std::string text;
};

Json tool(const char* name, const char* description, Json properties, Json required) {
  return {
      {"name", name},
      {"description", description},
      {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}};
}

// These schemas only tell a client what to send. The handlers check the arguments themselves, so a
// new property has no effect until a handler reads it.
Json tools() {
  Json str = {{"type", "string"}}, integer = {{"type", "integer"}};
  Json create = {{"title", str},
                 {"task_text", str},
                 {"idempotency_key", str},
                 {"requester", str},
                 {"source_channel", str},
                 {"source_msg_id", str},
                 {"source_session", str},
                 {"source_channel_id", str},
                 {"pinned_assignee", str},
                 {"priority", integer},
                 {"max_attempts", integer},
                 {"verify_budget_secs", integer},
                 {"not_before", integer},
                 {"depends_on", str},
                 {"scope", {{"type", "object"}}},
                 {"acceptance", {{"type", "array"}}},
                 {"attachments", {{"type", "array"}}}};
  // The tools without required arguments pass Json::array(), as a bare {} would become null
  // instead of an empty list.
  return Json::array(
      {tool("ticket_create", "Create a ticket for a worker agent", create, {"title", "task_text", "idempotency_key"}),
       tool("ticket_list", "List recent tickets, newest first, optionally of one state",
            {{"state", str}, {"limit", integer}}, Json::array()),
       tool("ticket_get", "One ticket with its latest events, by id or short number",
            {{"id", str}, {"short_no", integer}}, Json::array()),
       tool("notify_user", "Send a text to the user's main direct message", {{"text", str}}, {"text"})});
}

// The heartbeat is fresh when the loop runs and wrote it less than 10 s ago.
bool loop_fresh(const fs::path& loop) {
  // A missing file, broken JSON or a field of the wrong type all count as not fresh and raise no
  // error, because the answer only adds a hint to the reply of ticket_create.
  std::ifstream in(loop, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto beat = core::parse_json(text);
  if (!beat || !beat->is_object()) return false;
  auto running = beat->find("running");
  auto at = beat->find("updated_at_ms");
  if (running == beat->end() || !running->is_boolean() || !running->get<bool>()) return false;
  if (at == beat->end() || !at->is_number_integer()) return false;
  std::int64_t age = core::now_millis() - at->get<std::int64_t>();
  // A heartbeat stamped in the future has a negative age and is not fresh. An age of 9,999 ms
  // passes, 10,000 does not.
  return age >= 0 && age < kFreshMs;
}

// A missing key and an explicit null both give nullopt, while an empty string comes back as a
// value. Any other type throws, so a caller never mistakes a wrong type for an absent argument.
std::optional<std::string> opt_text(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ToolError{fmt::format("{} must be a string", key)};
  return it->get<std::string>();
}

// Follows the same rules as opt_text. A number written as 5.0 parses as floating point and is
// refused.
std::optional<std::int64_t> opt_int(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) throw ToolError{fmt::format("{} must be an integer", key)};
  return it->get<std::int64_t>();
}

// Goes further than opt_text in that an empty string counts as missing.
std::string required_text(const Json& args, const char* key) {
  auto v = opt_text(args, key);
  if (!v || v->empty()) throw ToolError{fmt::format("{} is required", key)};
  return *v;
}

// A relative path of plain components.
bool relative_clean(const std::string& path) {
  // The path is later joined to the ticket's inbox folder, and joining an absolute path would
  // replace that folder altogether. For docs/a.txt the loop checks docs and then a.txt.
  if (path.empty() || path.front() == '/') return false;
  for (const auto& part : fs::path(path)) {
    std::string p = part.string();
    if (!sa::is_safe_path_component(p)) return false;
  }
  return true;
}

// Gives JSON null when no ticket has the key, which ticket_create tests with is_null(). It has to
// run inside the creating transaction, so that the answer still holds when the row is inserted.
Json existing_ticket(core::SqliteDb& db, const std::string& key) {
  auto st = db.prepare("SELECT id, short_no FROM tickets WHERE idempotency_key=?1");
  if (!st) throw ToolError{st.error().text()};
  (void)st->bind_text(1, key);
  auto row = st->step();
  if (!row) throw ToolError{row.error().text()};
  if (!*row) return nullptr;
  Json out = {{"id", st->column_text(0)}, {"existing", true}};
  out["short_no"] = st->column_is_null(1) ? Json(nullptr) : Json(st->column_int64(1));
  return out;
}

// Tests stop a creation between its attachments and its commit, to kill it there or let
// it go on: with NODE_STANDIN_TICKETS_HOLD naming a FIFO, the server says "held" on its
// standard error and waits for one byte from the FIFO.
void hold_before_commit() {
  const char* fifo = std::getenv("NODE_STANDIN_TICKETS_HOLD");
  if (!fifo || !*fifo) return;
  std::fprintf(stderr, "held\n");
  std::fflush(stderr);
  // Opening a FIFO for reading blocks until a writer opens it, and fgetc then waits for a byte or
  // the end of input. If it cannot be opened, the creation simply goes on.
  if (std::FILE* gate = std::fopen(fifo, "rb")) {
    (void)std::fgetc(gate);
    std::fclose(gate);
  }
}

// ticket_row reads these columns by position, so a change of order here needs the same change
// there.
constexpr const char* kTicketColumns =
    "id, short_no, title, state, assignee, attempt, max_attempts, created_at, updated_at, summary, last_error, "
    "last_error_code";

// Works for any statement that selects kTicketColumns and stands on a row. The columns that may be
// unset come out as JSON null, so a client can tell an unset summary from an empty one.
Json ticket_row(const core::SqliteStatement& st) {
  auto text = [&](int c) { return st.column_is_null(c) ? Json(nullptr) : Json(st.column_text(c)); };
  return {{"id", st.column_text(0)},
          {"short_no", st.column_is_null(1) ? Json(nullptr) : Json(st.column_int64(1))},
          {"title", st.column_text(2)},
          {"state", st.column_text(3)},
          {"assignee", text(4)},
          {"attempt", st.column_int64(5)},
          {"max_attempts", st.column_int64(6)},
          {"created_at", st.column_text(7)},
          {"updated_at", st.column_text(8)},
          {"summary", text(9)},
          {"last_error", text(10)},
          {"last_error_code", text(11)}};
}

// Read-only views for the requester to follow its tickets.
Json ticket_list(sa::Store& store, const Json& args) {
  auto state = opt_text(args, "state");
  // Without a limit 20 tickets are returned; a limit of 0 becomes 1 and 500 becomes 100.
  std::int64_t limit = std::clamp<std::int64_t>(opt_int(args, "limit").value_or(20), 1, 100);
  auto locked = store.lock();
  auto& db = locked.db();
  // Both forms mention ?1 so that the limit stays ?2. Without a state ?1 is bound to NULL, which
  // makes the condition true for every row. The state itself is bound and never becomes part of
  // the SQL text.
  std::string sql = fmt::format("SELECT {} FROM tickets {} ORDER BY created_at DESC, short_no DESC LIMIT ?2",
                                kTicketColumns, state ? "WHERE state = ?1" : "WHERE ?1 IS NULL");
  auto st = db.prepare(sql);
  if (!st) throw ToolError{st.error().text()};
  if (state)
    (void)st->bind_text(1, *state);
  else
    (void)st->bind_null(1);
  (void)st->bind_int64(2, limit);
  Json out = Json::array();
  while (true) {
    auto row = st->step();
    if (!row) throw ToolError{row.error().text()};
    if (!*row) break;
    out.push_back(ticket_row(*st));
  }
  return {{"tickets", out}};
}

Json ticket_get(sa::Store& store, const Json& args) {
  auto id = opt_text(args, "id");
  auto short_no = opt_int(args, "short_no");
  if (!id && !short_no) throw ToolError{"id or short_no is required"};
  auto locked = store.lock();
  auto& db = locked.db();
  // When both id and short_no are given, id decides and short_no is ignored; the binding below
  // makes the same choice.
  auto st =
      db.prepare(fmt::format("SELECT {} FROM tickets WHERE {}", kTicketColumns, id ? "id = ?1" : "short_no = ?1"));
  if (!st) throw ToolError{st.error().text()};
  if (id)
    (void)st->bind_text(1, *id);
  else
    (void)st->bind_int64(1, *short_no);
  auto row = st->step();
  if (!row) throw ToolError{row.error().text()};
  if (!*row) throw ToolError{"no such ticket"};
  Json ticket = ticket_row(*st);
  // Events come newest first by their row id, at most 20 of them, so an older ticket shows only
  // the end of its history.
  auto ev =
      db.prepare("SELECT at, kind, actor, detail FROM ticket_events WHERE ticket_id = ?1 ORDER BY id DESC LIMIT 20");
  if (!ev) throw ToolError{ev.error().text()};
  (void)ev->bind_text(1, ticket["id"].get<std::string>());
  Json events = Json::array();
  while (true) {
    auto e = ev->step();
    if (!e || !*e) break;
    // The detail is stored as text: if it parses as JSON it is nested as such, otherwise it is
    // passed on as a plain string.
    events.push_back({{"at", ev->column_text(0)},
                      {"kind", ev->column_text(1)},
                      {"actor", ev->column_text(2)},
                      {"detail", core::parse_json(ev->column_text(3)).value_or(Json(ev->column_text(3)))}});
  }
  ticket["events"] = events;
  return ticket;
}

// Checks the main arguments before taking the lock, then looks up the key, numbers the ticket,
// writes its files and inserts its rows inside one transaction. Anything thrown on the way leaves
// without a commit, and the ticket's folder is removed.
Json ticket_create(sa::Store& store, const Options& opt, const Json& args) {
  std::string title = required_text(args, "title");
  std::string task = required_text(args, "task_text");
  std::string key = required_text(args, "idempotency_key");
  std::string requester = opt_text(args, "requester").value_or(opt.agent);
  auto channel_id = opt_text(args, "source_channel_id");
  // The value stays text from here to the database, so leading zeros survive.
  if (channel_id && (channel_id->size() != 12 || channel_id->find_first_not_of("0123456789") != std::string::npos)) {
    throw ToolError{"source_channel_id must be 12 digits"};
  }
  // An explicit null is refused here and for the two arrays below, whereas opt_text treats null as
  // absent.
  Json scope = args.contains("scope") ? args["scope"] : Json::object();
  if (!scope.is_object()) throw ToolError{"scope must be an object"};
  Json acceptance = args.contains("acceptance") ? args["acceptance"] : Json::array();
  if (!acceptance.is_array()) throw ToolError{"acceptance must be an array"};
  Json attachments = args.contains("attachments") ? args["attachments"] : Json::array();
  if (!attachments.is_array()) throw ToolError{"attachments must be an array"};
  for (const auto& a : attachments) {
    // The element is const, and operator[] on a const object must not be given a missing key, so
    // contains() has to come first in each pair of tests.
    if (!a.is_object() || !a.contains("path") || !a["path"].is_string() || !a.contains("content") ||
        !a["content"].is_string()) {
      throw ToolError{"each attachment needs path and content"};
    }
    if (!relative_clean(a["path"].get<std::string>())) throw ToolError{"attachment path must be relative and plain"};
  }

  auto locked = store.lock();
  auto& db = locked.db();
  // The key lookup, the numbering and the insert depend on one another. The transaction keeps
  // another connection from inserting in between, which could give two tickets one number or one
  // key.
  auto tx = core::SqliteTransaction::begin(db);
  if (!tx) throw ToolError{tx.error().text()};
  // A repeated key is a success, not an error: the caller gets the first ticket's id and number,
  // and the new title, text and attachments are ignored. Nothing has been written to disk at this
  // point.
  if (Json known = existing_ticket(db, key); !known.is_null()) return known;
  std::int64_t short_no = 1;
  {
    // COALESCE turns the NULL of an empty table into 0, so the first ticket is number 1; with 41
    // as the highest number the next is 42.
    auto st = db.prepare("SELECT COALESCE(MAX(short_no), 0) + 1 FROM tickets");
    if (!st) throw ToolError{st.error().text()};
    auto row = st->step();
    if (!row || !*row) throw ToolError{"cannot number the ticket"};
    short_no = st->column_int64(0);
  }
  std::string id = core::uuid_v4();
  std::string now = sa::now_rfc3339();

  // The attachments first: the loop may claim the ticket as soon as it is committed. A
  // ticket that is not committed takes its folder with it.
  fs::path inbox = store.path().parent_path() / "inbox" / id;
  // The destructor covers every throw below without each of them having to clean up. It uses the
  // error_code form of remove_all because it may run while a ToolError is already unwinding the
  // stack.
  struct Cleanup {
    fs::path dir;
    bool keep = false;
    ~Cleanup() {
      std::error_code ec;
      if (!keep) fs::remove_all(dir, ec);
    }
  } cleanup{inbox};
  Json manifest = Json::array();
  for (const auto& a : attachments) {
    std::string path = a["path"].get<std::string>(), content = a["content"].get<std::string>();
    std::error_code ec;
    // An attachment path may have folders of its own: docs/a.txt needs docs under the inbox first.
    // The error code is not looked at here; the write that follows reports its own failure.
    fs::create_directories((inbox / path).parent_path(), ec);
    if (auto w = core::write_bytes_atomic(inbox / path, content); !w)
      throw ToolError{"attachment: " + w.error().message()};
    // Size and hash come from the content in memory. The size counts bytes, not characters, so a
    // two-byte UTF-8 letter adds 2.
    manifest.push_back({{"bytes", content.size()}, {"path", path}, {"sha256", core::sha256_hex(content)}});
  }
  // A ticket without attachments gets neither a folder nor a manifest.
  if (!attachments.empty()) {
    if (auto w = core::write_bytes_atomic(inbox / "manifest.json", core::to_compact(manifest)); !w) {
      throw ToolError{"manifest: " + w.error().message()};
    }
  }

  hold_before_commit();

  // Twenty values fill 21 columns: ?19 is used twice, so created_at and updated_at start out
  // equal. Columns not named here, such as state and attempt, take the defaults of the schema.
  auto st = db.prepare(
      "INSERT INTO tickets (id, short_no, title, task_text, scope, acceptance, requester, source_channel, source_msg_id,"
      " source_session, source_channel_id, acceptance_sha256, pinned_assignee, priority, max_attempts,"
      " verify_budget_secs, not_before, depends_on, created_at, updated_at, idempotency_key)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?19, ?20)");
  if (!st) throw ToolError{st.error().text()};
  // Stores an absent argument as SQL NULL, which ticket queries can tell from an empty string.
  auto text_or_null = [&](int i, const std::optional<std::string>& v) {
    if (v)
      (void)st->bind_text(i, *v);
    else
      (void)st->bind_null(i);
  };
  (void)st->bind_text(1, id);
  (void)st->bind_int64(2, short_no);
  (void)st->bind_text(3, title);
  (void)st->bind_text(4, task);
  (void)st->bind_text(5, core::to_compact(scope));
  (void)st->bind_text(6, core::to_compact(acceptance));
  (void)st->bind_text(7, requester);
  (void)st->bind_text(8, opt_text(args, "source_channel").value_or("mcp"));
  // The types of the remaining optional arguments are checked only while they are bound. A wrong
  // one throws after the attachments were written, and Cleanup then removes them.
  text_or_null(9, opt_text(args, "source_msg_id"));
  text_or_null(10, opt_text(args, "source_session"));
  text_or_null(11, channel_id);
  // Sealed in the same statement: an unsealed live row is cancelled by the next open.
  (void)st->bind_text(12, sa::acceptance_seal(acceptance));
  text_or_null(13, opt_text(args, "pinned_assignee"));
  (void)st->bind_int64(14, opt_int(args, "priority").value_or(50));
  (void)st->bind_int64(15, opt_int(args, "max_attempts").value_or(2));
  (void)st->bind_int64(16, opt_int(args, "verify_budget_secs").value_or(300));
  (void)st->bind_int64(17, opt_int(args, "not_before").value_or(0));
  text_or_null(18, opt_text(args, "depends_on"));
  (void)st->bind_text(19, now);
  (void)st->bind_text(20, key);
  if (auto r = st->run(); !r) throw ToolError{r.error().text()};
  // The board's first line of every ticket's history, written with the row.
  auto created =
      db.prepare("INSERT INTO ticket_events (ticket_id, at, kind, actor, detail) VALUES (?1, ?2, 'created', ?3, '{}')");
  if (!created) throw ToolError{created.error().text()};
  (void)created->bind_text(1, id);
  (void)created->bind_text(2, now);
  (void)created->bind_text(3, requester);
  if (auto r = created->run(); !r) throw ToolError{r.error().text()};
  if (auto c = tx->commit(); !c) throw ToolError{c.error().text()};
  // Set only after the commit succeeded; any earlier, and a failed commit would leave a folder
  // that belongs to no ticket.
  cleanup.keep = true;
  // The heartbeat is read after the commit and cannot undo it: loop_fresh false still means that
  // the ticket exists. A reply for a repeated key has no such field.
  return {{"id", id}, {"short_no", short_no}, {"existing", false}, {"loop_fresh", loop_fresh(opt.loop)}};
}

// Finds the recipient and its credentials in the identity file, checks the address, and sends one
// message. Each failure on the way becomes a ToolError, so sent is true only after a 2xx answer.
Json notify_user(const fs::path& data_root, const Json& args) {
  std::string text = required_text(args, "text");
  auto target = sa::lookup_main_dm(data_root / "bot-identity.json", "ostrel");
  // The lookup returns a variant; whatever it holds other than a DmTarget means that there is
  // nobody to send to.
  auto* dm = std::get_if<sa::DmTarget>(&target);
  if (!dm) throw ToolError{"ostrel 的主私聊还没有接上"};
  // This must stay ahead of the request, because the token goes out as a header to this address.
  if (!sa::bot_url_allowed(dm->api_url))
    throw ToolError{fmt::format("拒绝把机器人凭据发往非 https 地址：{}", dm->api_url)};
  core::HttpRequest request;
  request.method = "POST";
  request.url = dm->api_url + "/api/system/messages";
  request.headers.push_back({"X-Bot-Auth", dm->token});
  request.timeout = std::chrono::seconds(15);
  // Caps the answer at 64 * 1024 = 65,536 bytes; only its status is used below.
  request.max_body = 64 * 1024;
  // The text is redacted before it goes into the body, so what leaves the process is the redacted
  // form.
  core::set_json_body(
      request, Json{{"channel_id", dm->dm_id}, {"content", core::redact_secrets(text)}, {"system_id", "000002"}});
  auto response = core::http_send(request);
  if (!response) throw ToolError{"发到主私聊失败：" + response.error().text()};
  // A redirect status such as 302 counts as a failure too.
  if (response->status < 200 || response->status > 299)
    throw ToolError{fmt::format("发到主私聊失败：HTTP {}", response->status)};
  return {{"sent", true}};
}

}  // namespace

// Returns 2 when --db is missing, 1 when the store does not open and 0 once standard input ends.
// One store serves all requests, which are handled strictly one after another.
int tickets_server_main(std::span<char* const> args) {
  Options opt;
  // Arguments are read as pairs. An unknown flag is skipped together with its value, and with five
  // arguments the last one is left unread because it has no partner.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    std::string_view flag = args[i];
    std::string value = args[i + 1];
    if (flag == "--db")
      opt.db = value;
    else if (flag == "--loop")
      opt.loop = value;
    else if (flag == "--agent")
      opt.agent = value;
    else if (flag == "--version")
      opt.version = value;
  }
  if (opt.db.empty()) {
    std::fprintf(stderr, "tickets server: --db is required\n");
    return 2;
  }
  // D/superagent/tickets.db: the store's own open creates and upgrades the schema.
  fs::path data_root = opt.db.parent_path().parent_path();
  // For --db /data/superagent/tickets.db the store is opened with /data, so the path has to have
  // this layout. notify_user looks for its identity file in the same root.
  auto store = sa::Store::open(data_root);
  if (!store) {
    std::fprintf(stderr, "tickets server: %s\n", store.error().text().c_str());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    auto req = core::parse_json(line);
    if (!req || !req->is_object() || !req->contains("id")) continue;  // notifications need no answer
    Json reply = {{"jsonrpc", "2.0"}, {"id", (*req)["id"]}};
    std::string method = req->value("method", "");
    // Params that are missing or not an object become an empty object, so the lookups below can
    // assume one.
    Json params = req->contains("params") && (*req)["params"].is_object() ? (*req)["params"] : Json::object();
    if (method == "initialize") {
      reply["result"] = {
          {"protocolVersion", "2024-11-05"},
          {"capabilities", {{"tools", Json::object()}}},
          {"serverInfo", {{"name", "ostrel-tickets"}, {"version", opt.version.empty() ? "0" : opt.version}}}};
    } else if (method == "tools/list") {
      reply["result"] = {{"tools", tools()}};
    } else if (method == "tools/call") {
      // An unknown tool is answered as a tool result with isError true; the JSON-RPC error further
      // down is kept for unknown methods.
      std::string name = params.value("name", "");
      Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
      try {
        if (!arguments.is_object()) throw ToolError{"arguments must be an object"};
        Json result;
        if (name == "ticket_create")
          result = ticket_create(*store, opt, arguments);
        else if (name == "ticket_list")
          result = ticket_list(*store, arguments);
        else if (name == "ticket_get")
          result = ticket_get(*store, arguments);
        else if (name == "notify_user")
          result = notify_user(data_root, arguments);
        else
          throw ToolError{"unknown tool " + name};
        // The result travels as JSON inside a text field, so a client has to parse it a second
        // time. A sent message gives the text {"sent":true}.
        reply["result"] = {{"content", Json::array({{{"type", "text"}, {"text", core::to_compact(result)}}})},
                           {"isError", false}};
      } catch (const ToolError& e) {
        reply["result"] = {{"content", Json::array({{{"type", "text"}, {"text", e.text}}})}, {"isError", true}};
      }
    } else {
      reply["error"] = {{"code", -32601}, {"message", "method not found"}};
    }
    // The compact form has no line breaks, which keeps one reply to one line, and the flush hands
    // it over before the next read blocks.
    std::cout << core::to_compact(reply) << "\n" << std::flush;
  }
  return 0;
}

}  // namespace node_standin
