/*
 * Runs the gateway daemon, from its arguments to an orderly stop, and keeps the state its
 * connections share. run_daemon builds up a Gateway step by step (lock, configuration, secrets,
 * sessions, tokens, canvases, MCP servers), opens the listener, and then stays in the io loop. The
 * Gateway methods change maps and lists in memory and copy what must last to the sessions database
 * or to JSON files. request_shutdown starts a coroutine on the same loop that winds everything
 * down, stores it and stops the loop. The order of steps matters at both ends, since the lifecycle
 * lock guards the stored state between one daemon and the next.
 */
#include "gateway.h"

#include "chat.h"
#include "config_values.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "scenario.h"
#include "secrets.h"
#include "spawn.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace brindlex {

namespace {

constexpr std::string_view kDaemonUsage =
    "Usage: brindlex daemon --config-dir <dir> -p <port> [--host 127.0.0.1] [--log-level <level>]";

int g_exit_code = 0;

// Ends the process with _Exit, so no destructors or exit handlers run and nothing in memory is
// stored. As it never returns, code after a failed check may use the checked value.
[[noreturn]] void fail_start(const std::string& line, int code = 1) {
  log_line(LogLevel::Error, line, true);
  record({{"kind", "exit"}, {"code", code}});
  std::_Exit(code);
}

// A failed write ends the process, so this suits start-up only. The mode of 0600 keeps other local
// users from reading the file.
void write_private_file(const fs::path& path, const std::string& text) {
  ostrel::core::AtomicWriteOptions opts;
  opts.mode = 0600;
  if (auto w = ostrel::core::write_file_atomic(path, text, opts); !w) {
    fail_start(fmt::format("Error: cannot write {}: {}", path.string(), w.error().error.message()));
  }
}

// Sets `value` at a dotted path, creating tables on the way.
void set_path(Json& doc, const std::vector<std::string>& segs, Json value) {
  // `segs` must not be empty. A missing table is created on the way, but a value already there
  // that isn't a table stops the walk, and the new value is dropped without a message.
  Json* cur = &doc;
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    if (!cur->is_object()) return;
    Json& next = (*cur)[segs[i]];
    if (next.is_null()) next = Json::object();
    cur = &next;
  }
  if (cur->is_object()) (*cur)[segs.back()] = std::move(value);
}

// Names of environment variables can't portably hold characters such as '-' or '.', so an alias is
// compared in this reduced form: "my-box" becomes "my_box".
std::string alias_stem(std::string_view alias) {
  std::string s(alias);
  for (char& c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '_';
  }
  return s;
}

// BRINDLEX_<seg>__<seg>… overrides a key of the effective configuration (never on disk).
void apply_env_overrides(Json& config) {
  // BRINDLEX_gateway__port=8080 is split into gateway and port and sets gateway.port to the
  // integer 8080. Letter case is kept, so the segments must be spelled as in the file.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::size_t eq = kv.find('=');
    if (!kv.starts_with("BRINDLEX_") || eq == std::string_view::npos) continue;
    std::string_view name = kv.substr(9, eq - 9);
    // A name without a double underscore, such as BRINDLEX_AGENT, is an ordinary variable and no
    // key path.
    if (name.find("__") == std::string_view::npos || name.starts_with("STANDIN_")) continue;
    std::vector<std::string> segs;
    std::size_t start = 0;
    while (true) {
      std::size_t pos = name.find("__", start);
      segs.emplace_back(name.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
      if (pos == std::string_view::npos) break;
      start = pos + 2;
    }
    // Finds the real alias behind the reduced one, so that the override lands in the existing
    // email table and doesn't create a second table beside it.
    if (segs.size() >= 4 && segs[0] == "channels" && segs[1] == "email") {
      if (const Json* email = find_path(config, {"channels", "email"}); email && email->is_object()) {
        for (const auto& [alias, table] : email->items()) {
          if (alias_stem(alias) == segs[2]) segs[2] = alias;
        }
      }
    }
    std::string key = join(segs, ".");
    auto typed = type_value(segs, key, kv.substr(eq + 1));
    if (typed) set_path(config, segs, typed->json);
    // Only the key is logged, since the value may be a secret.
    log_debug(fmt::format("environment override of {}", key));
  }
}

// Replaces every enc2: secret by its plaintext; one that fails to decrypt counts as unset.
void decrypt_secrets(Json& v, const std::optional<std::string>& key, const std::string& where) {
  // `where` is the dotted path for the warning. Array elements share the path of their array.
  if (v.is_array()) {
    for (Json& e : v) decrypt_secrets(e, key, where);
    return;
  }
  if (!v.is_object()) return;
  for (auto& [k, e] : v.items()) {
    std::string path = where.empty() ? k : where + "." + k;
    // A secret stored in plain text lacks the prefix and stays as it is. Without a key, each
    // encrypted secret takes the warning path below.
    if (is_secret_segment(k) && e.is_string() && e.get<std::string>().starts_with("enc2:")) {
      std::optional<std::string> plain = key ? decrypt_secret(*key, e.get<std::string>()) : std::nullopt;
      if (!plain) log_line(LogLevel::Warn, fmt::format("secret {} cannot be decrypted; treated as unset", path), true);
      // The ciphertext must not stay behind, or it would be used as if it were the password or
      // token itself.
      e = plain.value_or("");
    } else {
      decrypt_secrets(e, key, path);
    }
  }
}

struct Args {
  fs::path config_dir;
  std::optional<unsigned> port;
  std::string host = "127.0.0.1";
  LogLevel level = LogLevel::Warn;
};

// Answers nullopt for an unknown option, a missing value or a port outside 1 to 65535, and also
// when the directory or port is absent. If an option is repeated, the last one counts.
std::optional<Args> parse_daemon_args(int argc, char** argv) {
  Args a;
  bool have_dir = false;
  // Starts at 2 because argv[0] is the program and argv[1] the subcommand.
  for (int i = 2; i < argc; ++i) {
    std::string_view s = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      // Moves the loop's own index, so the value isn't read again as an option.
      return std::string(argv[++i]);
    };
    if (s == "--config-dir") {
      auto v = next();
      if (!v || v->empty()) return std::nullopt;
      a.config_dir = *v;
      have_dir = true;
    } else if (s.starts_with("--config-dir=")) {
      a.config_dir = std::string(s.substr(13));
      have_dir = !a.config_dir.empty();
    } else if (s == "-p" || s == "--port") {
      auto v = next();
      if (!v) return std::nullopt;
      a.port = ostrel::core::parse_u32(*v);
      if (!a.port || *a.port == 0 || *a.port > 65535) return std::nullopt;
    } else if (s == "--host") {
      auto v = next();
      if (!v) return std::nullopt;
      a.host = *v;
    } else if (s == "--log-level") {
      auto v = next();
      if (!v || !parse_log_level(*v, a.level)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!have_dir || !a.port) return std::nullopt;
  return a;
}

// Starts a long-lived child, so that whoever stops the daemon can be observed dealing with what it
// leaves behind. A failure to start it only gives a warning.
void spawn_grandchild(Gateway& g, const std::string& mode) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  SpawnSpec spec;
  spec.cwd = g.config_dir();
  spec.env = env;
  if (mode == "group-stubborn") {
    spec.program = "/bin/sh";
    // An ignored signal stays ignored across exec, so the sleep that replaces the shell also
    // disregards SIGTERM.
    spec.args = {"-c", "trap '' TERM; exec sleep 3600"};
  } else {
    spec.program = "/bin/sleep";
    spec.args = {"3600"};
  }
  spec.new_session = mode == "session";
  auto child = spawn_child(spec);
  if (!child) return log_warn("grandchild: " + child.error());
  record({{"kind", "grandchild"},
          {"mode", mode},
          {"child_pid", static_cast<long long>(child->pid)},
          {"pgid", static_cast<long long>(::getpgid(child->pid))}});
}

// Holds `g` by reference across its waits, so the Gateway must live until the io loop has ended;
// run_daemon keeps it on its stack for that long.
Task<void> shutdown_sequence(Gateway& g) {
  log_line(LogLevel::Warn, "shutting down", true);
  boost::system::error_code ec;
  // The server goes first, ahead of the sessions and sockets it feeds. The pointer is null when
  // the daemon was started in the no-listen mode.
  if (g.server != nullptr) g.server->stop();
  for (auto& [id, s] : g.sessions) {
    if (s->turn) abort_turn(g, s->turn, false);
  }
  // Works on a copy, because closing a socket may take it out of the shared set during the loop.
  auto sockets = g.sockets;
  for (const auto& sock : sockets) sock->close(1001, "going away");
  co_await g.mcp->stop();
  // Leaves the loop running a little longer, so that aborted turns and close frames can finish
  // before the state is stored and the loop stops.
  asio::steady_timer settle(g.io, std::chrono::milliseconds(150));
  co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Writes each session once more, as touch() may have held back the latest activity time. This
  // has to come before the database is closed.
  for (auto& [id, s] : g.sessions) g.store_session(*s);
  if (g.db) g.db->close();
  g.save_canvases();
  // Released only after the state is written: a new daemon waiting for this lock reads the same
  // database and files as soon as it gets it.
  g.lifecycle.release();
  log_line(LogLevel::Warn, "stopped", true);
  record({{"kind", "exit"}, {"code", 0}});
  // Makes run() return in run_daemon, which then leaves with its exit code.
  g.io.stop();
}

}  // namespace

fs::path tokens_path(const fs::path& config_dir) { return config_dir / "data" / "gateway" / "paired-tokens.json"; }

Gateway::Gateway(DaemonOptions options) : opts(std::move(options)) {}

// A code lasts 300 seconds. Expired codes are swept out here, so the map doesn't grow with codes
// nobody used.
std::string Gateway::new_pair_code(bool invalidate_others) {
  if (invalidate_others) pair_codes.clear();
  auto now = Clock::now();
  std::erase_if(pair_codes, [&](const auto& p) { return p.second <= now; });
  std::string bytes = ostrel::core::random_bytes(4);
  std::uint32_t n = 0;
  std::memcpy(&n, bytes.data(), 4);
  // Reduced to six digits and padded with zeros: n = 1000042 gives "000042".
  std::string code = fmt::format("{:06}", n % 1'000'000);
  pair_codes[code] = now + std::chrono::seconds(300);
  return code;
}

// A code works once: it is erased as soon as it is presented, even if it has expired. An expired
// code counts as a wrong one, and a success sets the failure count back to zero.
bool Gateway::take_pair_code(const std::string& code) {
  auto it = pair_codes.find(code);
  bool valid = it != pair_codes.end() && it->second > Clock::now();
  if (it != pair_codes.end()) pair_codes.erase(it);
  if (valid) {
    pair_failures = 0;
    return true;
  }
  // Six digits are guessable from any local account: after a few wrong codes every
  // outstanding code is dropped, and only a fresh get-paircode can pair again.
  if (++pair_failures >= 10) {
    pair_codes.clear();
    pair_failures = 0;
    log_line(LogLevel::Warn, "too many wrong pairing codes; outstanding codes dropped", true);
  }
  return false;
}

// The caller gets the only plain copy of the token; memory and disk hold just its SHA-256. The
// result is `bq_` and 64 hex digits, since 32 random bytes give two digits each.
std::string Gateway::issue_token() {
  std::string token = "bq_" + ostrel::core::hex_encode(ostrel::core::random_bytes(32));
  tokens.push_back({ostrel::core::sha256_hex(token), now_utc(), false});
  // New tokens are added at the end, so the front holds the oldest. The 33rd pairing pushes out
  // the first, and that client has to pair again.
  if (tokens.size() > 32) tokens.erase(tokens.begin(), tokens.end() - 32);
  Json list = Json::array();
  for (const auto& t : tokens) list.push_back({{"sha256", t.sha256}, {"created_at", t.created_at}});
  make_private_dirs(tokens_path(config_dir()).parent_path());
  ostrel::core::AtomicWriteOptions o;
  o.mode = 0600;
  if (!ostrel::core::write_file_atomic(tokens_path(config_dir()), ostrel::core::to_compact(Json{{"tokens", list}}),
                                       o)) {
    log_warn("cannot save paired tokens; they last until the daemon stops");
  }
  log_info(fmt::format("paired a client ({})", fingerprint(token)));
  return token;
}

// Answers 0 for an accepted token, else the HTTP status to refuse it with. The `all-` modes refuse
// before looking; the `old-` modes refuse only tokens that were loaded from disk at start.
int Gateway::check_token(std::string_view token) const {
  std::string mode = scenario().get("auth.reject", "none");
  if (mode == "all-401") return 401;
  if (mode == "all-403") return 403;
  std::string hash = ostrel::core::sha256_hex(token);
  for (const auto& t : tokens) {
    if (t.sha256 != hash) continue;
    if (t.before_this_start && mode == "old-401") return 401;
    if (t.before_this_start && mode == "old-403") return 403;
    return 0;
  }
  return 401;
}

std::vector<std::string> Gateway::agents() const { return agent_aliases(config); }

// BRINDLEX_AGENT wins if it names a configured agent, then the alias "ostrel", then the first
// alias in byte order. The answer is an empty string when there are no agents.
std::string Gateway::default_agent() const {
  auto all = agents();
  if (const char* a = std::getenv("BRINDLEX_AGENT"); a != nullptr && agent_config(a) != nullptr) return a;
  if (std::find(all.begin(), all.end(), "ostrel") != all.end()) return "ostrel";
  return all.empty() ? "" : all.front();
}

// The pointer leads into `config`, so it must not be kept across a change to the configuration.
const Json* Gateway::agent_config(const std::string& alias) const {
  const Json* a = find_path(config, {"agents", alias});
  return a != nullptr && a->is_object() ? a : nullptr;
}

// Merges the server lists of the agent's bundles; the set removes servers named by more than one.
// Bundles that don't exist and entries that aren't strings are skipped.
std::set<std::string> Gateway::agent_mcp_servers(const std::string& alias) const {
  std::set<std::string> servers;
  const Json* cfg = agent_config(alias);
  // An agent is enabled unless `enabled` is the boolean false. The contains() tests are needed
  // because operator[] on a const JSON object requires the key to exist. A null `cfg` makes
  // `enabled` false, so the next line returns before reading it.
  bool enabled =
      cfg != nullptr && !(cfg->contains("enabled") && (*cfg)["enabled"].is_boolean() && !(*cfg)["enabled"].get<bool>());
  if (!enabled || !cfg->contains("mcp_bundles") || !(*cfg)["mcp_bundles"].is_array()) return servers;
  for (const Json& b : (*cfg)["mcp_bundles"]) {
    if (!b.is_string()) continue;
    const Json* list = find_path(config, {"mcp_bundles", b.get<std::string>(), "servers"});
    if (list == nullptr || !list->is_array()) continue;
    for (const Json& s : *list) {
      if (s.is_string()) servers.insert(s.get<std::string>());
    }
  }
  return servers;
}

// Applying it twice changes nothing: with the prefix "p_", both "abc" and "p_abc" give "p_abc".
std::string Gateway::server_id_for(const std::string& key) const {
  std::string prefix = scenario().get("sessions.id-prefix", "");
  if (!prefix.empty() && key.starts_with(prefix)) return key;
  return prefix + key;
}

// An id is tried before a key, so if one session's id equals another's key, the session with that
// id is found. The key search walks the whole map.
std::shared_ptr<Session> Gateway::find_session(std::string_view id_or_key) const {
  if (auto it = sessions.find(std::string(id_or_key)); it != sessions.end()) return it->second;
  for (const auto& [id, s] : sessions) {
    if (s->key == id_or_key) return s;
  }
  return nullptr;
}

std::shared_ptr<Session> Gateway::create_session(const std::string& id, const std::string& key,
                                                 const std::string& agent) {
  auto s = std::make_shared<Session>();
  s->id = id;
  s->key = key;
  s->agent = agent;
  s->created_at = now_utc();
  s->last_activity = s->created_at;
  // An entry with the same id would be replaced, so callers look it up first if they mean to
  // continue a session. The row is stored at once rather than at the first activity.
  sessions[id] = s;
  store_session(*s);
  return s;
}

void Gateway::store_session(Session& s) {
  s.last_flush = Clock::now();
  if (db) db->upsert_session({s.id, s.key, s.agent, s.created_at, s.last_activity, s.message_count});
}

// The time in memory is updated on each call, but the row is written at most about once a second
// unless `flush` is set. A long run of frames therefore doesn't cost one database write per frame.
void Gateway::touch(Session& s, bool flush) {
  s.last_activity = now_utc();
  if (flush || Clock::now() - s.last_flush >= std::chrono::seconds(1)) store_session(s);
}

// `s` is read again after the erase, so the caller must pass its own pointer and not a reference
// to the map's entry. The turn is aborted before the session goes, while its sockets can still be
// found by id.
void Gateway::delete_session(const std::shared_ptr<Session>& s) {
  if (s->turn) abort_turn(*this, s->turn, true);
  s->queued.clear();
  sessions.erase(s->id);
  if (db) db->delete_session(s->id);
}

// Returns owning pointers in a list of its own, so the sockets stay alive and the loop over them
// holds even if a send changes the shared set.
std::vector<std::shared_ptr<ChatSocket>> Gateway::sockets_of(const std::string& session_id) const {
  std::vector<std::shared_ptr<ChatSocket>> out;
  for (const auto& sock : sockets) {
    if (sock->session_id == session_id && !sock->closed) out.push_back(sock);
  }
  return out;
}

void Gateway::emit(Session& s, const Json& frame) {
  for (const auto& sock : sockets_of(s.id)) sock->send_json(frame);
  // A frame may still come from a turn whose session has just been deleted. Without this test,
  // touch() could write the deleted row back to the database.
  if (sessions.contains(s.id)) touch(s);
}

std::optional<std::string> Gateway::add_canvas_frame(const std::string& id, const std::string& content,
                                                     const std::string& type) {
  if (!valid_canvas_id(id)) return std::nullopt;
  // At 128 canvases, the one updated longest ago makes room for a new id. This happens before the
  // new entry exists, so that entry can't be the one chosen.
  if (!canvases.contains(id) && canvases.size() >= 128) {
    auto oldest = std::min_element(canvases.begin(), canvases.end(),
                                   [](const auto& a, const auto& b) { return a.second.updated < b.second.updated; });
    canvases.erase(oldest);
  }
  CanvasFrames& c = canvases[id];
  // The counter belongs to the canvas and goes on when old frames are dropped, so a remaining or
  // later frame never takes over the id of a dropped one.
  std::string frame_id = fmt::format("f_{}", c.next_frame++);
  c.frames.push_back({{"frame_id", frame_id},
                      {"content", content},
                      {"content_type", type},
                      {"timestamp", utc_micros(std::chrono::system_clock::now())}});
  c.bytes += content.size();
  // The history is read whole by every canvas view, so it is kept short by bytes as well as
  // by count; the newest frame a view draws (the last one that is not a script) always stays.
  std::size_t drawn = c.frames.size() - 1;
  while (drawn > 0 && c.frames[drawn].value("content_type", "") == "eval") --drawn;
  // `drawn` is the index of the newest frame that isn't a script, and it moves down as the front
  // is removed. With html, eval, html, eval it starts at 2, so the byte limit can remove two
  // frames and then stops at the second html.
  while (c.frames.size() > kCanvasKeptFrames || (drawn > 0 && c.bytes > kCanvasKeptBytes)) {
    const Json& oldest = c.frames.front();
    // `bytes` counts only the content strings, so a frame without one takes nothing off. The
    // subtraction is capped because an unsigned count would wrap below zero.
    if (oldest.contains("content") && oldest["content"].is_string())
      c.bytes -= std::min(c.bytes, oldest["content"].get_ref<const std::string&>().size());
    c.frames.pop_front();
    if (drawn > 0) --drawn;
  }
  // A running counter and not a time of day, so two updates never tie and a clock change can't
  // upset which canvas is oldest.
  c.updated = ++canvas_clock;
  save_canvases();
  return frame_id;
}

// Writes the whole set each time a frame is added. The byte counts are left out, since
// load_canvases adds them up again, and a failed write is ignored so that the frame itself still
// succeeds.
void Gateway::save_canvases() const {
  if (!scenario().is("canvas.persist", "true")) return;
  Json all = Json::object();
  for (const auto& [id, c] : canvases) {
    all[id] = {{"next_frame", c.next_frame}, {"updated", c.updated}, {"frames", Json(c.frames)}};
  }
  ostrel::core::AtomicWriteOptions o;
  o.fsync = false;
  (void)ostrel::core::write_file_atomic(config_dir() / "data" / "gateway" / "canvases.json", all.dump(), o);
}

// A missing or unreadable file simply means starting with no canvases. Fields of the wrong type
// get default values, so one damaged entry doesn't lose the others.
void Gateway::load_canvases() {
  if (!scenario().is("canvas.persist", "true")) return;
  auto text = ostrel::core::read_file(config_dir() / "data" / "gateway" / "canvases.json", 512u << 20);
  if (!text) return;
  auto all = ostrel::core::parse_json(*text);
  if (!all || !all->is_object()) return;
  for (const auto& [id, c] : all->items()) {
    CanvasFrames f;
    if (!c.is_object()) continue;
    f.next_frame =
        c.contains("next_frame") && c["next_frame"].is_number_unsigned() ? c["next_frame"].get<std::uint64_t>() : 1;
    f.updated = c.contains("updated") && c["updated"].is_number_unsigned() ? c["updated"].get<std::uint64_t>() : 0;
    // Carries the counter on from the highest stored value; otherwise new updates would look older
    // than the loaded ones and be evicted first.
    canvas_clock = std::max(canvas_clock, f.updated);
    if (c.contains("frames") && c["frames"].is_array()) {
      for (const Json& fr : c["frames"]) {
        if (fr.is_object() && fr.contains("content") && fr["content"].is_string())
          f.bytes += fr["content"].get_ref<const std::string&>().size();
        f.frames.push_back(fr);
      }
    }
    canvases[id] = std::move(f);
  }
}

// Only the first call has an effect, so a second reason to stop can't run the sequence twice. It
// returns at once, and the work goes on in the io loop.
void Gateway::request_shutdown(std::string_view why) {
  if (stopping) return;
  stopping = true;
  log_line(LogLevel::Warn, fmt::format("shutdown requested ({})", why), true);
  asio::co_spawn(io, shutdown_sequence(*this), asio::detached);
}

// Answers 2 for bad arguments, before any log line or record is made. Later start-up failures
// leave through fail_start instead of returning.
int run_daemon(int argc, char** argv) {
  auto args = parse_daemon_args(argc, argv);
  if (!args) {
    std::string line = std::string(kDaemonUsage) + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    return 2;
  }
  set_log_level(args->level);
  std::string bind_host;
  // Only loopback names get through. "localhost" is mapped here and not resolved, so a changed
  // hosts file can't lead the listener to another address.
  if (args->host == "127.0.0.1" || args->host == "localhost")
    bind_host = "127.0.0.1";
  else if (args->host == "::1" || args->host == "[::1]")
    bind_host = "::1";
  else
    fail_start(fmt::format("Error: refusing to listen on non-loopback host {}", args->host));

  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // The daemon lives no longer than whoever started it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  DaemonOptions opts;
  opts.config_dir = args->config_dir;
  opts.port = static_cast<unsigned short>(*args->port);
  opts.host = bind_host;
  for (int i = 0; i < argc; ++i) opts.argv.emplace_back(argv[i]);
  // Loaded before the first scenario() question below, since the settings that follow depend on
  // it.
  scenario().load(opts.config_dir);
  remove_stale_command_temps(opts.config_dir);

  if (recording()) {
    std::error_code ec;
    // readlink doesn't end its result with a zero byte. The buffers start zeroed and the last byte
    // is never offered, so they can be read as strings even when a path is cut.
    char stdin_target[512] = {0};
    char stdout_target[512] = {0};
    [[maybe_unused]] ssize_t a = ::readlink("/proc/self/fd/0", stdin_target, sizeof stdin_target - 1);
    [[maybe_unused]] ssize_t b = ::readlink("/proc/self/fd/1", stdout_target, sizeof stdout_target - 1);
    record({{"kind", "daemon-start"},
            {"argv", opts.argv},
            {"cwd", fs::current_path(ec).string()},
            {"env", environment_json()},
            {"ppid", static_cast<long long>(::getppid())},
            {"pgid", static_cast<long long>(::getpgrp())},
            {"sid", static_cast<long long>(::getsid(0))},
            {"stdin", stdin_target},
            {"stdout", stdout_target}});
  }

  // These modes act before the lock is taken and before the Gateway exists, so an early exit
  // leaves neither behind.
  std::string start_mode = scenario().get("daemon.start", "ok");
  if (start_mode == "exit1") fail_start("Error: stand-in: start failure requested");
  if (start_mode == "exit0") {
    log_line(LogLevel::Warn, "stand-in: exiting at once (daemon.start=exit0)", true);
    return 0;
  }
  // SIGKILL can't be caught, so this ending leaves no exit record.
  if (start_mode == "signal") ::raise(SIGKILL);
  if (start_mode == "fork") {
    // Done before the Gateway and its io loop exist, as the child would otherwise share their
    // descriptors with the parent. The child carries on with the start-up below, and Linux clears
    // the parent-death signal in a forked child, so it outlives this exit.
    pid_t child = ::fork();
    if (child > 0) {
      log_line(LogLevel::Warn, fmt::format("stand-in: forked serving child {} and leaving (daemon.start=fork)", child),
               true);
      std::_Exit(0);
    }
  }

  // Declared before the server and the signal handlers, which refer to it, so it is destroyed
  // after them.
  Gateway g(opts);
  if (scenario().get("daemon.lock", "on") != "off") {
    // Waits up to five seconds for a daemon that is still stopping. It must come before the
    // configuration and sessions are read, since the old daemon may still be storing its state.
    auto lock = take_lifecycle_lock(opts.config_dir, std::chrono::seconds(5));
    if (!lock) fail_start(lock.error());
    g.lifecycle = std::move(*lock);
  }

  auto loaded = load_config(opts.config_dir);
  if (!loaded) fail_start("Error: config.toml is malformed: " + loaded.error());
  if (!loaded->exists) {
    fail_start(fmt::format("Error: no configuration at {} (run the first-run setup)",
                           (opts.config_dir / "config.toml").string()));
  }
  g.config = std::move(loaded->doc);
  // Decryption comes before the environment overrides, so an override is taken as plain text even
  // if it starts with the encryption prefix. Both change only the copy in memory.
  auto secret_key = load_secret_key(opts.config_dir, false);
  decrypt_secrets(g.config, secret_key ? std::optional(*secret_key) : std::nullopt, "");
  apply_env_overrides(g.config);

  // Made anew at each start, so a token read from an earlier run no longer works. The file is
  // written before the listener opens, so a client that can connect can also find the current
  // token.
  g.admin_token = ostrel::core::hex_encode(ostrel::core::random_bytes(32));
  make_private_dirs(opts.config_dir / "data");
  write_private_file(opts.config_dir / "data" / "gateway-admin.token", g.admin_token + "\n");

  auto db = SessionsDb::open(opts.config_dir);
  if (!db) fail_start("Error: " + db.error());
  g.db = std::move(*db);
  for (const SessionRow& r : g.db->load_sessions()) {
    // Built by hand and not through create_session, which would set new creation and activity
    // times and write the row back.
    auto s = std::make_shared<Session>();
    *s = Session{r.session_id, r.session_key, r.agent_alias, r.created_at, r.last_activity, r.message_count};
    g.sessions[s->id] = s;
  }
  if (!scenario().is("auth.forget-on-start", "true")) {
    if (auto text = ostrel::core::read_file(tokens_path(opts.config_dir), 1 << 20)) {
      // A file that doesn't parse or has another shape gives no tokens, and clients have to pair
      // again. The final `true` marks the token as older than this start, which is what the `old-`
      // modes of check_token look at.
      if (auto parsed = ostrel::core::parse_json(*text);
          parsed && parsed->contains("tokens") && (*parsed)["tokens"].is_array()) {
        for (const Json& t : (*parsed)["tokens"]) {
          if (t.is_object() && t.contains("sha256") && t["sha256"].is_string()) {
            g.tokens.push_back(
                {t["sha256"].get<std::string>(), ostrel::core::get_string(t, "created_at").value_or(""), true});
          }
        }
      }
    }
  }
  g.load_canvases();

  g.mcp = std::make_unique<McpManager>(g.io, opts.config_dir,
                                       std::chrono::milliseconds(scenario().get_int("mcp.call-timeout-ms", 960000)));
  g.mcp->start(g.config);
  auto mcp_deadline = Clock::now() + std::chrono::milliseconds(scenario().get_int("mcp.init-timeout-ms", 5000));
  // Runs the loop in short slices until the MCP servers have settled or the time limit, 5000 ms by
  // default, has passed. The listener isn't open yet, so this wait delays the first connection.
  while (!g.mcp->settled() && Clock::now() < mcp_deadline) {
    g.io.run_for(std::chrono::milliseconds(10));
    // A loop that runs out of work enters the stopped state, and later runs would return at once
    // without this restart.
    g.io.restart();
  }
  g.mcp->give_up_waiting();

  standin::ServerOptions server_options;
  server_options.host = bind_host;
  server_options.port = g.opts.port;
  server_options.error_answer = http_error_answer;
  server_options.log = [](std::string_view line) { log_warn(line); };
  standin::LoopbackServer server(g.io, server_options, http_handler(g));
  // In no-listen mode the port stays closed and g.server stays null, while the rest of the daemon
  // runs as usual.
  if (start_mode != "no-listen") {
    // As many connections as whoever started us allows, not the default soft limit.
    standin::raise_descriptor_limit();
    if (auto bound = server.listen(); !bound) {
      fail_start(fmt::format("Error: failed to bind {}:{}: {}", args->host == "localhost" ? "127.0.0.1" : args->host,
                             g.opts.port, ostrel::core::os_error_text(bound.error().value())));
    }
    g.server = &server;
  }
  g.listening_since = Clock::now();
  log_line(LogLevel::Warn,
           fmt::format("listening on {}:{} (pid {}, config {}, agents {}, mcp servers {}/{})", bind_host, g.opts.port,
                       ::getpid(), opts.config_dir.string(), g.agents().size(), g.mcp->ready_count(), g.mcp->total()),
           true);

  asio::signal_set signals(g.io, SIGTERM, SIGINT);
  // A std::function, so that the handler can pass itself to async_wait again. It is called from
  // the io loop and not in signal context, so logging and allocating are allowed.
  std::function<void(const boost::system::error_code&, int)> on_signal = [&](const boost::system::error_code& ec,
                                                                             int sig) {
    // An error means the wait was cancelled, not that a signal came.
    if (ec) return;
    std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    record({{"kind", "signal"}, {"signal", name}});
    std::string mode = scenario().get("daemon.sigterm", "ok");
    if (mode == "ignore") {
      log_line(LogLevel::Warn, name + " ignored (daemon.sigterm=ignore)", true);
      // A wait serves one signal, so ignoring the next one needs a new wait. The other modes don't
      // renew it, and further signals then have no effect while the shutdown runs.
      signals.async_wait(on_signal);
      return;
    }
    if (mode.starts_with("slow:")) {
      // "slow:2000" asks for the shutdown two seconds after the signal; a number that can't be
      // read counts as 0. The callback holds the timer, which would otherwise be destroyed, and so
      // cancelled, on return.
      auto t = std::make_shared<asio::steady_timer>(
          g.io, std::chrono::milliseconds(ostrel::core::parse_u64(mode.substr(5)).value_or(0)));
      t->async_wait([&g, t, name](boost::system::error_code) { g.request_shutdown(name + " (slow)"); });
      return;
    }
    g.request_shutdown(name);
  };
  signals.async_wait(on_signal);

  if (long long ms = scenario().get_int("daemon.exit-after-ms", 0); ms > 0) {
    auto t = std::make_shared<asio::steady_timer>(g.io, std::chrono::milliseconds(ms));
    // Imitates a crash: fail_start leaves at once with code 1, without the shutdown sequence. A
    // cancelled timer must not trigger it, hence the test of `ec`.
    t->async_wait([t](boost::system::error_code ec) {
      if (!ec) fail_start("Error: stand-in: crashing as requested (daemon.exit-after-ms)");
    });
  }
  if (std::string gc = scenario().get("daemon.grandchild", "none"); gc != "none") spawn_grandchild(g, gc);

  server.start();
  // Blocks here for the daemon's whole working life, until shutdown_sequence stops the loop.
  g.io.run();
  // The server is destroyed before `g`, so the pointer is cleared first and can't be followed
  // during the teardown.
  g.server = nullptr;
  return g_exit_code;
}

}  // namespace brindlex
