#include "request_tool.h"

#include "core/crypto.h"
#include "core/fs.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "credentials/credentials.h"
#include "mcp_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace ostrel::cred_mcp {

namespace cred = ostrel::credentials;

namespace {

constexpr std::uint64_t kDefaultTimeoutMs = 120000;
constexpr std::uint64_t kMaxTimeoutMs = 900000;
constexpr std::uint8_t kFailureThreshold = 3;
constexpr auto kPollInterval = std::chrono::milliseconds(150);
constexpr int kMalformedReads = 3;

struct FailureMap {
  std::mutex lock;
  std::map<std::pair<std::string, std::string>, std::uint8_t> counts;
};
FailureMap& failure_map() {
  static FailureMap map;
  return map;
}

bool read_urandom(unsigned char* out, std::size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return got == n;
}

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Without /dev/urandom: a keyed hash (SHA-256 under a random key fixed for the
// process) of the time and the process id seeds splitmix64.
void fallback_id_bytes(unsigned char* out) {
  static const std::string key = core::random_bytes(16);
  std::string data = key;
  std::uint64_t now = cred::now_ms();
  auto pid = static_cast<std::uint32_t>(::getpid());
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>((now >> (8 * i)) & 0xFF));
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((pid >> (8 * i)) & 0xFF));
  std::string digest = core::sha256_hex(data);
  std::uint64_t state = std::stoull(digest.substr(0, 16), nullptr, 16);
  for (int half = 0; half < 2; ++half) {
    std::uint64_t v = splitmix64(state);
    for (int i = 0; i < 8; ++i) out[half * 8 + i] = static_cast<unsigned char>(v >> (56 - 8 * i));
  }
}

// argument readers of credential_request

std::expected<std::string, std::string> read_kind(const Json& args) {
  auto it = args.find("kind");
  if (it == args.end() || it->is_null()) return std::string("site");
  if (!it->is_string()) return std::unexpected("argument 'kind' must be a string");
  std::string text(core::trim(it->get_ref<const std::string&>()));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text == "site" || text == "login" || text == "password") return std::string("site");
  if (text == "mail" || text == "authcode" || text == "mail_authcode") return std::string("mail");
  if (text == "otp" || text == "totp") return std::string("otp");
  return std::unexpected("argument 'kind' must be one of: site, mail, otp");
}

// Control characters removed, then cut to `limit` characters; empty counts as not given.
std::expected<std::optional<std::string>, std::string> read_free_text(const Json& args, std::string_view name,
                                                                      std::size_t limit) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(fmt::format("argument '{}' must be a string", name));
  const auto& s = it->get_ref<const std::string&>();
  std::string kept;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    bool control = b <= 0x1F || b == 0x7F ||
                   (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(s[i + 1]) <= 0x9F);
    if (!control) kept.append(s, i, n);
    i += n;
  }
  std::string out(core::first_chars(kept, limit));
  if (out.empty()) return std::nullopt;
  return out;
}

std::expected<std::uint64_t, std::string> read_timeout(const Json& args) {
  auto it = args.find("timeout_ms");
  if (it == args.end() || it->is_null()) return kDefaultTimeoutMs;
  if (!it->is_number()) return std::unexpected("argument 'timeout_ms' must be a number");
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    return std::unexpected("argument 'timeout_ms' must be a non-negative integer");
  }
  auto v = it->get<std::uint64_t>();
  if (v == 0) return kDefaultTimeoutMs;
  return std::min(v, kMaxTimeoutMs);
}

std::expected<std::optional<std::uint32_t>, std::string> read_step(const Json& args) {
  auto it = args.find("step");
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) return std::unexpected("argument 'step' must be a number");
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    return std::unexpected("argument 'step' must be a non-negative integer");
  }
  auto v = it->get<std::uint64_t>();
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::unexpected("argument 'step' is out of range");
  return static_cast<std::uint32_t>(v);
}

Json username_value(const std::optional<std::string>& username) { return username ? Json(*username) : Json(nullptr); }

Json needs_human_result(const std::string& host, const std::optional<std::string>& username, std::uint8_t count) {
  return tool_json_error_result(
      Json{{"error", "credential request needs a human"},
           {"failures", count},
           {"host", host},
           {"message", fmt::format("连续 {} 次凭据失败，已停止自动重试；请让人手动处理这个站点。", kFailureThreshold)},
           {"status", "needs_human"},
           {"username", username_value(username)}});
}

Json timeout_result(const std::string& host, const std::optional<std::string>& username, std::uint64_t timeout_ms) {
  return tool_json_error_result(Json{{"error", "credential request timed out"},
                                     {"host", host},
                                     {"message", "等待用户应答超时；要么桌面端没在运行，要么用户没理。"},
                                     {"status", "timeout"},
                                     {"timeout_ms", timeout_ms},
                                     {"username", username_value(username)}});
}

// Hosts equal up to the case of ASCII letters.
bool same_host_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

fs::path resolve_requests_dir(const Args& args) {
  if (auto dir = option_value(args, "--requests-dir")) return fs::path(*dir);
  if (const char* v = std::getenv("OSTRELAI_CRED_REQUESTS_DIR"); v != nullptr && *v != '\0') return fs::path(v);
  fs::path config;
  std::string_view configured =
      std::getenv("OSTRELAI_CONFIG_DIR") ? core::trim(std::getenv("OSTRELAI_CONFIG_DIR")) : "";
  if (!configured.empty()) {
    config = fs::path(std::string(configured));
  } else {
    fs::path home = ".";
    if (const char* h = std::getenv("HOME"))
      home = h;
    else if (const char* p = std::getenv("USERPROFILE"))
      home = p;
    config = home / ".ostrelai" / "config";
  }
  return config / "data" / "cred-requests";
}

std::expected<void, std::string> ensure_requests_dir(const fs::path& dir) {
  if (!dir.empty()) {
    // The folders above it (the configuration's data/) are new ones of ours too: 0700.
    if (auto ec = cred::create_private_folders(dir)) {
      return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), core::os_error_text(ec.value())));
    }
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("cannot chmod 700 {}: {}", dir.string(), core::os_error_text(errno)));
  }
  return {};
}

std::string new_request_id() {
  unsigned char bytes[16];
  if (!read_urandom(bytes, sizeof bytes)) fallback_id_bytes(bytes);
  return core::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::expected<void, std::string> write_request_file(const fs::path& dir, const cred::CredRequest& request) {
  return cred::write_exchange_file(dir / cred::request_file_name(request.id), cred::encode_cred_request(request),
                                   "request");
}

WaitOutcome wait_for_answer(const fs::path& dir, std::string_view id, std::uint64_t timeout_ms) {
  std::uint64_t start = cred::now_ms();
  std::uint64_t deadline = timeout_ms > std::numeric_limits<std::uint64_t>::max() - start
                               ? std::numeric_limits<std::uint64_t>::max()
                               : start + timeout_ms;
  fs::path answer = dir / cred::response_file_name(id);
  int malformed = 0;
  for (;;) {
    if (auto bytes = core::read_file(answer)) {
      if (auto parsed = cred::parse_response_file(*bytes)) {
        ::unlink(answer.c_str());
        return std::move(*parsed);
      }
      if (++malformed >= kMalformedReads) {
        // Deleted rather than set aside: an answer can carry the secret in the clear.
        ::unlink(answer.c_str());
        return fmt::format("answer file res-{}.json is malformed", id);
      }
    }
    if (cred::now_ms() >= deadline) return TimedOut{};
    std::this_thread::sleep_for(kPollInterval);
  }
}

// The request file first, then any answer that came after the wait: the desktop side
// withdraws an answer it writes once the request file is gone, so between the two orders
// no answer (a secret among them) is left for nobody.
void remove_exchange_files(const fs::path& dir, std::string_view id) {
  ::unlink((dir / cred::request_file_name(id)).c_str());
  ::unlink((dir / cred::response_file_name(id)).c_str());
}

void quarantine_file(const fs::path& path) {
  std::string name = path.filename().string();
  std::string bad = core::is_valid_utf8(name) ? name + ".bad" : std::string("request.bad");
  std::error_code ec;
  fs::rename(path, path.parent_path() / bad, ec);
}

std::size_t quarantine_secret_requests(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end;
  if (ec) return 0;
  std::vector<fs::path> refused;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = core::utf8_lossy(it->path().filename().string());
    if (!name.starts_with("req-") || !name.ends_with(".json")) continue;
    auto bytes = core::read_file(it->path());
    if (!bytes) continue;
    auto value = core::parse_strict_json(*bytes);
    if (value && value->is_object() && value->contains("secret")) refused.push_back(it->path());
  }
  // Deleted rather than set aside: such a file may carry a secret in the clear, and
  // nobody ever removes a ".bad" file.
  for (const auto& path : refused) ::unlink(path.c_str());
  return refused.size();
}

std::uint8_t failure_count(const std::string& host, const std::string& account) {
  auto& map = failure_map();
  std::lock_guard lock(map.lock);
  auto it = map.counts.find({host, account});
  return it == map.counts.end() ? 0 : it->second;
}

std::uint8_t record_failure(const std::string& host, const std::string& account) {
  auto& map = failure_map();
  std::lock_guard lock(map.lock);
  std::uint8_t& n = map.counts[{host, account}];
  if (n < 255) ++n;
  return n;
}

void reset_failures(const std::string& host, const std::string& account) {
  auto& map = failure_map();
  std::lock_guard lock(map.lock);
  map.counts.erase({host, account});
}

Json tool_credential_request(const Json& args) {
  return run_credential_request(resolve_requests_dir(program_args()), args);
}

Json run_credential_request(const fs::path& dir, const Json& args) {
  if (args.contains("secret")) {
    return tool_error_result(
        "credential_request does not take a secret; the secret only travels through the answer file");
  }
  auto host = read_host_arg(args);
  if (!host) return tool_error_result(host.error());
  auto username = read_optional_username_arg(args);
  if (!username) return tool_error_result(username.error());
  auto kind = read_kind(args);
  if (!kind) return tool_error_result(kind.error());
  auto reason = read_free_text(args, "reason", 512);
  if (!reason) return tool_error_result(reason.error());
  auto timeout_ms = read_timeout(args);
  if (!timeout_ms) return tool_error_result(timeout_ms.error());
  auto task_id = read_free_text(args, "task_id", 128);
  if (!task_id) return tool_error_result(task_id.error());
  auto step = read_step(args);
  if (!step) return tool_error_result(step.error());
  auto tool = read_free_text(args, "tool", 64);
  if (!tool) return tool_error_result(tool.error());
  auto report = args.find("report_failure");
  bool report_failure = report != args.end() && report->is_boolean() && report->get<bool>();

  std::string account = username->value_or("");
  if (std::uint8_t count = failure_count(*host, account); count >= kFailureThreshold) {
    return needs_human_result(*host, *username, count);
  }
  if (report_failure) {
    std::uint8_t n = record_failure(*host, account);
    if (n >= kFailureThreshold) return needs_human_result(*host, *username, n);
    return tool_text_result(
        Json{{"failures", n},
             {"host", *host},
             {"message", fmt::format("已记一次失败（第 {} 次）；同一账号连续 {} 次后不再弹窗。", n, kFailureThreshold)},
             {"status", "failure_recorded"},
             {"username", username_value(*username)}});
  }

  if (std::size_t q = quarantine_secret_requests(dir); q > 0) {
    log_stderr("quarantined bad request files", *host, fmt::format("count={}", q), std::nullopt);
  }
  cred::CredRequest request;
  request.id = new_request_id();
  request.host = *host;
  request.kind = *kind;
  request.username = *username;
  request.reason = *reason;
  request.created_at_ms = cred::now_ms();
  request.timeout_ms = *timeout_ms;
  request.task_id = *task_id;
  request.step = *step;
  request.tool = *tool;
  auto written = ensure_requests_dir(dir);
  if (written) written = write_request_file(dir, request);
  if (!written) {
    log_stderr("credential request write failed", *host, written.error(), std::nullopt);
    return tool_error_result(fmt::format("cannot write credential request: {}", written.error()));
  }

  WaitOutcome outcome = wait_for_answer(dir, request.id, request.timeout_ms);
  remove_exchange_files(dir, request.id);
  if (std::holds_alternative<TimedOut>(outcome)) return timeout_result(*host, *username, request.timeout_ms);
  if (auto* error = std::get_if<std::string>(&outcome)) {
    return tool_error_result(fmt::format("bad credential answer: {}", *error));
  }
  const auto& answer = std::get<cred::CredResponseFile>(outcome);
  if (answer.id != request.id) return tool_error_result("credential answer carries a mismatched id");
  if (!same_host_ignoring_case(answer.host, *host)) {
    return tool_error_result("credential answer carries a mismatched host");
  }
  switch (answer.status) {
    case cred::ResponseStatus::Timeout: return timeout_result(*host, *username, request.timeout_ms);
    case cred::ResponseStatus::Cancelled: {
      std::uint8_t n = record_failure(*host, account);
      if (n >= kFailureThreshold) return needs_human_result(*host, *username, n);
      return tool_json_error_result(Json{{"error", "credential request was cancelled by the user"},
                                         {"failures", n},
                                         {"host", *host},
                                         {"message", "用户取消了这次凭据输入；不要重试同一个请求，换条路走。"},
                                         {"status", "cancelled"},
                                         {"username", username_value(*username)}});
    }
    case cred::ResponseStatus::Ok: break;
  }
  if (!answer.secret) return tool_error_result("credential answer carries no secret");
  if (answer.secret->empty()) return tool_error_result("credential answer carries an empty secret");
  reset_failures(*host, account);
  return tool_text_result(
      Json{{"answered_at_ms", answer.answered_at_ms},
           {"host", answer.host},
           {"remember", answer.remember.value_or(false)},
           {"secret", *answer.secret},
           {"secret_is_plaintext", true},
           {"status", "ok"},
           {"username", username_value(answer.username)},
           {"warning", "secret 是明文：只在这一次调用里用，别写进文件、日志、提交记录或复述到对话里；用完即弃。"}});
}

}  // namespace ostrel::cred_mcp
