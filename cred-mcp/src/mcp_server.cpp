/*
 * Runs the credential server: cred_mcp_main records the arguments, settles the data folder, and
 * then either answers a single --get lookup or loops over standard input. In the loop LineReader
 * cuts the input into lines, handle_line turns each into an answer or nothing, and write_all sends
 * the answer with a line feed. Requests are handled strictly one after another, so answers keep
 * the order of their requests. Standard output carries protocol lines in this mode, which is why
 * diagnostics go through log_stderr.
 */
#include "mcp_server.h"

#include "cli_get.h"
#include "core/fs.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "credentials/credentials.h"
#include "mcp_tools.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace ostrel::cred_mcp {

namespace fs = std::filesystem;
using core::Json;

namespace {

// A function-local static, built on first use, that program_args and set_program_args share.
Args& args_slot() {
  static Args args;
  return args;
}

bool write_all(int fd, std::string_view bytes) { return core::write_all_fd(fd, bytes) == 0; }

const char* env_value(const char* name) { return std::getenv(name); }

// What the manual page says, in short.
constexpr std::string_view kHelp =
    "Usage: ostrel-cred-mcp [--data-dir DIR] [--requests-dir DIR]\n"
    "       ostrel-cred-mcp --get --host HOST [--username NAME] [--data-dir DIR]\n"
    "\n"
    "The MCP server through which ostrelAI's agents reach the credentials kept in the\n"
    "desktop keyring: one JSON-RPC 2.0 message a line on standard input, one answer line\n"
    "a request on standard output. With --get, looks one credential up, prints it as a\n"
    "JSON line and exits 0 (found), 1 (not found) or 2 (error).\n"
    "\n"
    "Options (--name VALUE or --name=VALUE):\n"
    "  --get                look one credential up and exit\n"
    "  --host HOST          the credential's host (with --get)\n"
    "  --username NAME      the credential's user name (with --get); else the host's first\n"
    "  --data-dir DIR       the application data folder with the credential index\n"
    "  --requests-dir DIR   where credential requests are left for the desktop program\n"
    "  -h, --help           print this help and exit\n"
    "\n"
    "Environment:\n"
    "  OSTRELAI_DATA_DIR           the data folder without --data-dir\n"
    "  XDG_DATA_HOME               else the data folder is $XDG_DATA_HOME/com.quennet.ostrelai\n"
    "  OSTRELAI_CRED_REQUESTS_DIR  the requests folder without --requests-dir\n"
    "  OSTRELAI_CONFIG_DIR         else the requests folder is its data/cred-requests\n"
    "\n"
    "Files:\n"
    "  ~/.local/share/com.quennet.ostrelai/credentials/index.json  the credential index\n"
    "  ~/.ostrelai/config/data/cred-requests/                      the credential requests\n"
    "\n"
    "See ostrel-cred-mcp(1).\n";

// Reads standard input in chunks of at most 8192 bytes and hands out one line at a time
// (with its line feed). Each byte is looked at once, so a long line costs linear time;
// a line longer than kMaxLineBytes is dropped up to its line feed without being kept.
class LineReader {
 public:
  enum class Result { Line, TooLong, End, Failed };

  // Fills `line` and says how the read ended; `error` is set only with Failed. Bytes left in
  // chunk_ after a line feed stay there for the next call, so one reader must serve the whole
  // input.
  Result next(std::string& line, int& error) {
    line.clear();
    bool dropping = false;
    for (;;) {
      if (start_ == end_) {
        ssize_t n = ::read(STDIN_FILENO, chunk_, sizeof chunk_);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EBADF) {
            error = errno;
            return Result::Failed;
          }
          n = 0;  // a closed standard input is its end
        }
        if (n == 0) {
          // Input may end without a line feed: the text gathered so far is still handed out as a
          // line, and the call after it reports End. A line being dropped is reported as TooLong
          // first in the same way.
          if (dropping) return Result::TooLong;
          return line.empty() ? Result::End : Result::Line;
        }
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const char* from = chunk_ + start_;
      const auto* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
      std::size_t take = nl != nullptr ? static_cast<std::size_t>(nl - from) + 1 : end_ - start_;
      start_ += take;
      if (!dropping) {
        // The line feed is taken but does not count towards the limit: 16777216 bytes plus a line
        // feed still pass, one byte more does not. The check comes before the append, so `line`
        // never grows past the limit by a whole chunk.
        std::size_t content = nl != nullptr ? take - 1 : take;
        if (line.size() + content > kMaxLineBytes) {
          dropping = true;
          line.clear();
          line.shrink_to_fit();  // the refused line's memory goes back at once
        } else {
          line.append(from, take);
        }
      }
      // Without a line feed the chunk is used up, and the loop reads the next one.
      if (nl != nullptr) return dropping ? Result::TooLong : Result::Line;
    }
  }

 private:
  char chunk_[8192];
  std::size_t start_ = 0, end_ = 0;  // the unread part of chunk_
};

// The empty tools object announces that the server has tools. The answer is the same whatever
// protocol version the client asks for.
Json initialize_result() {
  return Json{{"protocolVersion", kProtocolVersion},
              {"capabilities", Json{{"tools", Json::object()}}},
              {"serverInfo", Json{{"name", kServerName}, {"version", kServerVersion}}}};
}

}  // namespace

const Args& program_args() { return args_slot(); }
void set_program_args(Args args) { args_slot() = std::move(args); }

// The value after a bare name is taken as it stands, even if it starts with dashes. For "--host",
// the argument "--host=a" gives "a" and "--host=" gives an empty string, while "--hostname=a" does
// not match because the character after the name is no '='.
std::optional<std::string> option_value(const Args& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (a.size() > name.size() && a.substr(0, name.size()) == name && a[name.size()] == '=') {
      return std::string(a.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

std::string mask_secret(std::string_view text, std::string_view secret) {
  return credentials::mask_secrets(std::string(text), {secret});
}

// Masking runs on the finished line and before line breaks become blanks; the other way round, a
// secret containing a line break would no longer match. Replacing the breaks keeps one event on
// one line, whatever the detail holds.
void log_stderr(std::string_view event, std::optional<std::string_view> host, std::string_view detail,
                std::optional<std::string_view> secret) {
  std::string line = fmt::format("cred_mcp: {}", event);
  if (host) line += fmt::format(" host={}", *host);
  line += fmt::format(" detail={}", detail);
  if (secret) line = mask_secret(line, *secret);
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  line += '\n';
  write_all(STDERR_FILENO, line);
}

fs::path resolve_data_dir(const Args& args) {
  if (auto dir = option_value(args, "--data-dir")) return fs::path(*dir);
  // A variable that is set but empty counts as unset, so the next source is tried.
  if (const char* v = env_value("OSTRELAI_DATA_DIR"); v != nullptr && *v != '\0') return fs::path(v);
  if (const char* v = env_value("XDG_DATA_HOME"); v != nullptr && *v != '\0') {
    return fs::path(v) / "com.quennet.ostrelai";
  }
  fs::path base = ".";
  if (const char* home = env_value("HOME"))
    base = home;
  else if (const char* profile = env_value("USERPROFILE"))
    base = profile;
  return base / ".local" / "share" / "com.quennet.ostrelai";
}

std::string rpc_result_response(const Json& id, const Json& result) {
  return core::to_compact(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}});
}

std::string rpc_error_response(const Json& id, int code, std::string_view message) {
  return core::to_compact(Json{{"error", Json{{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

// Nothing is returned for blank lines, objects without a method, and notifications; the caller
// must then write no line at all. The order of the checks decides which faults get an answer.
std::optional<std::string> handle_line(std::string_view line) {
  std::string_view text = core::trim(line);
  if (text.empty()) return std::nullopt;
  auto parsed = core::parse_strict_json(text);
  // The id cannot be known from text that does not parse, so the answer carries a null one.
  if (!parsed) return rpc_error_response(nullptr, -32700, "parse error: " + parsed.error().text());
  const Json& message = *parsed;
  if (!message.is_object()) return rpc_error_response(nullptr, -32600, "request must be a JSON object");
  auto method = message.find("method");
  if (method == message.end()) return std::nullopt;
  auto id = message.find("id");
  // Checked before the missing id, so a method of the wrong type is answered even when there is no
  // id to repeat.
  if (!method->is_string()) {
    return rpc_error_response(id != message.end() ? *id : Json(nullptr), -32600, "method must be a string");
  }
  if (id == message.end()) return std::nullopt;
  const auto& name = method->get_ref<const std::string&>();
  // These names stay unanswered even if the client sent an id with them.
  if (name.starts_with("notifications/")) return std::nullopt;
  auto params_it = message.find("params");
  // Missing params become null, which call_tool turns away with a tool error.
  Json params = params_it != message.end() ? *params_it : Json(nullptr);

  if (name == "initialize") return rpc_result_response(*id, initialize_result());
  // A shutdown is only acknowledged; the loop in cred_mcp_main goes on until the input ends.
  if (name == "ping" || name == "shutdown") return rpc_result_response(*id, Json::object());
  if (name == "tools/list") return rpc_result_response(*id, Json{{"tools", tool_definitions()}});
  // A tool that fails still gives an ordinary result, marked with isError; protocol errors are
  // kept for requests that are themselves malformed or unknown.
  if (name == "tools/call") return rpc_result_response(*id, call_tool(params));
  return rpc_error_response(*id, -32601, "unknown method: " + name);
}

int cred_mcp_main(int argc, char** argv) {
  // A daemon that closes our output must end the loop through a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  Args args;
  for (int i = 1; i < argc; ++i) args.push_back(core::utf8_lossy(argv[i]));
  set_program_args(args);
  // Help wins over every other option and returns before the data folder is resolved.
  if (std::ranges::any_of(args, [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    return write_all(STDOUT_FILENO, kHelp) ? 0 : 1;
  }

  fs::path data_dir = resolve_data_dir(args);
  // Must come before both modes: the one-shot lookup and the tools work with this configured
  // folder.
  credentials::set_configured_data_dir(data_dir);
  for (const auto& a : args) {
    // Found anywhere among the arguments, but only as the exact word. The lookup returns before
    // the cleanup and the start log line below.
    if (a == "--get") return cli_get(args);
  }

  // Saves this server or the desktop had killed mid-write left their temporaries.
  if (auto removed = credentials::sweep_credential_index_temporaries(data_dir); !removed.empty()) {
    log_stderr("index temporaries removed", std::nullopt, core::debug_list(removed), std::nullopt);
  }
  log_stderr(
      "start", std::nullopt,
      fmt::format("server={} version={} index_dir={}", kServerName, kServerVersion, core::display_path(data_dir)),
      std::nullopt);
  LineReader reader;
  std::string line;
  for (;;) {
    int error = 0;
    auto got = reader.next(line, error);
    if (got == LineReader::Result::End) break;
    if (got == LineReader::Result::Failed) {
      log_stderr("stdin read failed", std::nullopt, core::os_error_text(error), std::nullopt);
      break;
    }
    if (got == LineReader::Result::TooLong) {
      // The reader has already skipped to the line feed or the end of input, so the next request
      // can be read normally. The id went with the dropped text, hence null.
      std::string answer = rpc_error_response(nullptr, -32700, kLineTooLong) + "\n";
      if (!write_all(STDOUT_FILENO, answer)) break;
      continue;
    }
    // Unlike an overlong line, this ends the loop without an answer; the exit status is still 0.
    if (!core::is_valid_utf8(line)) {
      log_stderr("stdin read failed", std::nullopt, "stream did not contain valid UTF-8", std::nullopt);
      break;
    }
    auto answer = handle_line(line);
    // No answer means no output, not an empty line.
    if (!answer) continue;
    answer->push_back('\n');
    if (!write_all(STDOUT_FILENO, *answer)) break;
  }
  return 0;
}

}  // namespace ostrel::cred_mcp
