// The monitors MCP server, as agents use it: line-delimited JSON-RPC over stdio with the
// tools create_monitor, update_monitor and delete_monitor, writing the monitors table of
// the database named by its first argument (or OSTRELAI_MONITORS_DB). It creates the
// tables it needs itself, last_notify_error included, and leaves user_version alone: the
// desktop program migrates the file. Shared by monitors_mcp_standin and the node
// stand-in's monitors script.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "core/json.h"
#include "core/sqlite.h"
#include "server.h"

namespace {

using ostrel::core::Json;
using ostrel::core::SqliteDb;

// Both CREATE statements leave an existing table as it is, so running them on every start keeps
// the stored rows. A NOT NULL column without a default must be named by the INSERT in call(); the
// others, such as consecutive_bad or deleted_at, start from their default or as NULL.
constexpr const char* kSchema = R"(CREATE TABLE IF NOT EXISTS monitors (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, goal TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL,
  spec TEXT NOT NULL DEFAULT '{}', interval_secs INTEGER NOT NULL,
  rule TEXT NOT NULL DEFAULT '{"consecutive_bad":1}', notify TEXT NOT NULL DEFAULT '{}',
  state TEXT NOT NULL DEFAULT 'unknown', state_since TEXT NOT NULL, consecutive_bad INTEGER NOT NULL DEFAULT 0,
  last_check_at TEXT, next_run_at INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  last_notified_state TEXT, deleted_at TEXT, last_notify_error TEXT);
CREATE TABLE IF NOT EXISTS checks (id INTEGER PRIMARY KEY AUTOINCREMENT, monitor_id TEXT NOT NULL, ts TEXT NOT NULL,
  state TEXT NOT NULL, summary TEXT NOT NULL DEFAULT '', metrics TEXT NOT NULL DEFAULT '{}', evidence TEXT,
  duration_ms INTEGER NOT NULL DEFAULT 0);)";

// The time is taken in UTC, which makes the literal Z true, and the fixed-width fields let the
// texts sort in time order. A four-digit year gives 20 characters plus the terminator, well within
// the 32 bytes.
std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// Two 32-bit draws are zero-padded to eight hex digits each, so an id has 20 characters: draws of
// 255 and 1 give mon-000000ff00000001. No lookup for a taken id happens here; the primary key
// refuses a duplicate at insert.
std::string new_id() {
  std::random_device rd;
  return fmt::format("mon-{:08x}{:08x}", rd(), rd());
}

Json tool(const char* name, const char* description, Json properties, Json required) {
  return {
      {"name", name},
      {"description", description},
      {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}};
}

Json tools() {
  Json common = {{"name", {{"type", "string"}}},           {"goal", {{"type", "string"}}},
                 {"kind", {{"type", "string"}}},           {"spec", {{"type", "object"}}},
                 {"interval_secs", {{"type", "integer"}}}, {"rule", {{"type", "object"}}},
                 {"notify", {{"type", "object"}}}};
  // Taken as a copy, so the id added next shows up in the update schema but not in the create
  // schema.
  Json update = common;
  update["id"] = {{"type", "string"}};
  return Json::array({tool("create_monitor", "Create a monitor", common, {"name", "kind", "interval_secs"}),
                      tool("update_monitor", "Change a monitor", update, {"id"}),
                      tool("delete_monitor", "Delete a monitor", {{"id", {{"type", "string"}}}}, {"id"})});
}

// A value of the wrong type counts as missing: a name of 5 yields the fallback, not "5".
std::string text_of(const Json& args, const char* key, const char* fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only an object is serialised; an array, string or null yields the fallback, which is expected to
// be JSON text already.
std::string json_of(const Json& args, const char* key, const char* fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_object() ? it->dump() : fallback;
}

// The text answered to the agent, or an error text.
std::pair<bool, std::string> call(SqliteDb& db, const std::string& name, const Json& args) {
  // Comes first because the lookups below rely on args being an object; an explicit null from the
  // client ends here.
  if (!args.is_object()) return {true, "arguments must be an object"};
  // Read once, so the timestamps written by one call are equal.
  std::string now = now_text();
  if (name == "create_monitor") {
    // A missing interval becomes 60, but one that is present must be an integer: "60" as a string
    // or 1.5 is refused.
    auto interval = args.value("interval_secs", Json(60));
    if (!interval.is_number_integer()) return {true, "interval_secs must be an integer"};
    // The caller may choose the id although the create schema does not list it; an empty or
    // non-string id is replaced by a generated one.
    std::string id = text_of(args, "id", "");
    if (id.empty()) id = new_id();
    // ?9 fills state_since, created_at and updated_at from a single bind. ?10 is next_run_at in
    // epoch seconds, set to the present, so a new monitor is due at once.
    auto st = db.prepare(
        "INSERT INTO monitors (id, name, goal, kind, spec, interval_secs, rule, notify, state, state_since, "
        "next_run_at, created_at, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,'unknown',?9,?10,?9,?9)");
    if (!st) return {true, st.error().text()};
    (void)st->bind_text(1, id);
    (void)st->bind_text(2, text_of(args, "name", "monitor"));
    (void)st->bind_text(3, text_of(args, "goal", ""));
    (void)st->bind_text(4, text_of(args, "kind", "http"));
    (void)st->bind_text(5, json_of(args, "spec", "{}"));
    (void)st->bind_int64(6, interval.get<std::int64_t>());
    (void)st->bind_text(7, json_of(args, "rule", R"({"consecutive_bad":1})"));
    (void)st->bind_text(8, json_of(args, "notify", "{}"));
    (void)st->bind_text(9, now);
    (void)st->bind_int64(10, static_cast<std::int64_t>(std::time(nullptr)));
    if (auto r = st->run(); !r) return {true, r.error().text()};
    return {false, Json{{"id", id}}.dump()};
  }
  // From here on an id is needed, and this check precedes the tool name, so an unknown tool called
  // without an id is answered with "id is required".
  std::string id = text_of(args, "id", "");
  if (id.empty()) return {true, "id is required"};
  if (name == "delete_monitor") {
    // The row is kept and only marked. The deleted_at IS NULL condition makes a second delete
    // match nothing, which preserves the first deletion time and yields deleted: false.
    auto st = db.prepare(
        "UPDATE monitors SET deleted_at=?2, state='paused', updated_at=?2 WHERE id=?1 AND deleted_at IS NULL");
    if (!st) return {true, st.error().text()};
    (void)st->bind_text(1, id);
    (void)st->bind_text(2, now);
    if (auto r = st->run(); !r) return {true, r.error().text()};
    return {false, Json{{"deleted", db.changes() > 0}}.dump()};
  }
  if (name == "update_monitor") {
    struct Column {
      // Both the argument name and the column name. It is formatted into the SQL because a column
      // name cannot be a bound parameter, so it must come from the fixed list below, not from the
      // request.
      const char* key;
      // True stores the value as JSON text; false stores a string without its quotes.
      bool json;
    };
    for (Column c : {Column{"name", false}, Column{"goal", false}, Column{"kind", false}, Column{"spec", true},
                     Column{"rule", true}, Column{"notify", true}}) {
      auto it = args.find(c.key);
      // An absent key leaves its column untouched, which is what allows partial updates.
      if (it == args.end()) continue;
      auto st =
          db.prepare(fmt::format("UPDATE monitors SET {}=?2, updated_at=?3 WHERE id=?1 AND deleted_at IS NULL", c.key));
      if (!st) return {true, st.error().text()};
      (void)st->bind_text(1, id);
      (void)st->bind_text(2, c.json ? it->dump() : (it->is_string() ? it->get<std::string>() : it->dump()));
      (void)st->bind_text(3, now);
      if (auto r = st->run(); !r) return {true, r.error().text()};
    }
    // Kept apart from the list above because it binds as an integer; a missing or non-integer
    // value leaves the column unchanged.
    if (auto it = args.find("interval_secs"); it != args.end() && it->is_number_integer()) {
      auto st = db.prepare("UPDATE monitors SET interval_secs=?2, updated_at=?3 WHERE id=?1 AND deleted_at IS NULL");
      if (!st) return {true, st.error().text()};
      (void)st->bind_text(1, id);
      (void)st->bind_int64(2, it->get<std::int64_t>());
      (void)st->bind_text(3, now);
      if (auto r = st->run(); !r) return {true, r.error().text()};
    }
    return {false, Json{{"id", id}}.dump()};
  }
  return {true, "unknown tool " + name};
}

}  // namespace

// Blocks until stdin closes, then returns 0; it returns 1 if the database cannot be opened or set
// up.
int monitors_mcp_serve(const std::string& path) {
  // The daemon may start us before anything else has made the data folder.
  std::error_code made;
  // Passing an error_code keeps a failure from throwing; whether the path is usable is settled by
  // the open that follows.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), made);
  auto db = SqliteDb::open(path);
  // The order matters: db is tested before it is dereferenced. WAL lets other processes read the
  // file while this one writes.
  if (!db || !db->exec("PRAGMA journal_mode=WAL;") || !db->exec(kSchema)) {
    std::cerr << "monitors_mcp_standin: cannot open " << path << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    auto req = ostrel::core::parse_json(line);
    if (!req || !req->is_object() || !req->contains("id")) continue;  // notifications need no answer
    // The id is echoed unchanged, number or string, so the client can match the reply to its
    // request.
    Json reply = {{"jsonrpc", "2.0"}, {"id", (*req)["id"]}};
    std::string method = req->value("method", "");
    Json params = req->value("params", Json::object());
    if (method == "initialize") {
      reply["result"] = {{"protocolVersion", "2024-11-05"},
                         {"capabilities", {{"tools", Json::object()}}},
                         {"serverInfo", {{"name", "ostrel-monitors"}, {"version", "0.1"}}}};
    } else if (method == "tools/list") {
      reply["result"] = {{"tools", tools()}};
    } else if (method == "tools/call" && params.is_object()) {
      // A failing tool still produces a result, with isError set and the reason as text; the error
      // member is left for requests that no branch handles.
      auto [error, text] = call(*db, params.value("name", ""), params.value("arguments", Json::object()));
      reply["result"] = {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", error}};
    } else {
      reply["error"] = {{"code", -32601}, {"message", "method not found"}};
    }
    // dump() escapes newlines inside strings, so a reply stays on one line. Without the flush it
    // could sit in the buffer while the client waits for it.
    std::cout << reply.dump() << "\n" << std::flush;
  }
  return 0;
}
