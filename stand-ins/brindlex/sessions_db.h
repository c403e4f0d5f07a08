#pragma once
// <C>/data/sessions/sessions.db: the session records and their messages. WAL with a
// checkpoint at orderly shutdown, so the desktop's sqlite3 reads work while we are stopped.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace brindlex {

namespace fs = std::filesystem;

struct SessionRow {
  std::string session_id;
  std::string session_key;
  std::string agent_alias;
  std::string created_at;
  std::string last_activity;
  std::int64_t message_count = 0;
};

struct StoredMessage {
  std::string role;  // user, assistant, or tool (a tool's result, for the model only)
  std::string content;
  std::string created_at;
  std::string tool_calls;    // assistant: the model's tool calls as JSON text, else empty
  std::string tool_call_id;  // tool: the call it answers
  std::string turn_id;
  // What a reader of the conversation sees: every row but a model turn's tool calls and
  // their results (the turn's reply row says what came of them).
  bool visible() const { return tool_calls.empty() && tool_call_id.empty(); }
};

class SessionsDb {
 public:
  static std::expected<std::unique_ptr<SessionsDb>, std::string> open(const fs::path& config_dir);
  ~SessionsDb();
  SessionsDb(const SessionsDb&) = delete;
  SessionsDb& operator=(const SessionsDb&) = delete;

  std::vector<SessionRow> load_sessions();
  void upsert_session(const SessionRow& row);
  void add_message(const std::string& session_id, const std::string& role, const std::string& content,
                   const std::string& created_at, const std::string& turn_id, const std::string& tool_calls = "",
                   const std::string& tool_call_id = "");
  std::vector<StoredMessage> messages(const std::string& session_id);
  // The session's newest `limit` rows, oldest first.
  std::vector<StoredMessage> newest_messages(const std::string& session_id, std::size_t limit);
  void delete_session(const std::string& session_id);
  // Folds the WAL back into the main file and closes it.
  void close();

 private:
  explicit SessionsDb(sqlite3* db) : db_(db) {}
  bool exec(const char* sql);
  sqlite3* db_ = nullptr;
};

fs::path sessions_db_path(const fs::path& config_dir);

// For the CLI while the daemon is stopped: moves sessions to the new alias (0 when the
// database does not exist) and dumps the whole store.
std::expected<long long, std::string> rename_agent_sessions(const fs::path& config_dir, const std::string& from,
                                                            const std::string& to);
nlohmann::json dump_sessions(const fs::path& config_dir);

}  // namespace brindlex
