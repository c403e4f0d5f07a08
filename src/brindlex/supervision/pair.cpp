#include "brindlex/supervision/pair.h"

#include "brindlex/config/config_cli.h"
#include "brindlex/config/config_error.h"
#include "brindlex/config/edit_steps.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/try.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::pair";
constexpr std::string_view kPaircodeStep = "gateway get-paircode";
constexpr milliseconds kPairHttpTimeout{5'000};

PairError error_of(PairError::Kind kind, std::string message) {
  PairError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

PairError save_failed(std::string message) { return error_of(PairError::Kind::TokenSaveFailed, std::move(message)); }

// Enforces the permission bits of a file or folder, warning when they had to change.
std::expected<void, PairError> ensure_file_mode(const fs::path& path, mode_t wanted) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(save_failed(fmt::format("{}：{}", display_path(path), core::os_error_text(errno))));
  }
  mode_t bits = st.st_mode & 0777;
  if (bits == wanted) return {};
  if (::chmod(path.c_str(), wanted) != 0) {
    return std::unexpected(
        save_failed(fmt::format("修正 {} 权限失败：{}", display_path(path), core::os_error_text(errno))));
  }
  log::warn(kLog, "pair: {} 权限是 {:o}，已修正为 {:o}", display_path(path), bits, wanted);
  return {};
}

core::HttpRequest gateway_request(std::string method, const PairTarget& target, std::string_view path) {
  core::HttpRequest req;
  req.method = std::move(method);
  req.url = fmt::format("http://{}:{}{}", target.host, target.port, path);
  req.timeout = kPairHttpTimeout;
  req.connect_timeout = kPairHttpTimeout;
  return req;
}

// The saved token, or none (file missing, empty, or not a gateway token).
std::expected<std::optional<std::string>, PairError> read_saved_token(const PairTarget& target) {
  fs::path path = target.data_dir / "gateway-token";
  auto bytes = core::read_file(path, 64 * 1024);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(
        save_failed(fmt::format("读取 {} 失败：{}", display_path(path), core::os_error_text(bytes.error().value()))));
  }
  OSTREL_CHECK(ensure_file_mode(target.data_dir, 0700));
  OSTREL_CHECK(ensure_file_mode(path, 0600));
  // A damaged file (not text) is no token: pairing again replaces it instead of leaving
  // the program unpaired until someone deletes the file by hand.
  std::string_view text = core::is_valid_utf8(*bytes) ? core::trim(*bytes) : std::string_view();
  if (text.starts_with(kTokenPrefix)) return std::optional<std::string>(std::string(text));
  if (!text.empty() || !core::is_valid_utf8(*bytes))
    log::warn(kLog, "pair: {} 内容不是网关 token，忽略", display_path(path));
  return std::optional<std::string>{};
}

std::expected<std::string, PairError> fetch_pairing_code(const PairTarget& target) {
  CliTarget cli = cli_target_new(target.executable, target.config_dir);
  auto run = run_brindlex_cli(cli, kPaircodeStep,
                              {"gateway", "get-paircode", "--port", std::to_string(target.port), "--new", "--json"});
  if (!run) {
    PairError e = error_of(PairError::Kind::CliFailed, core::redact_secrets(fmt_config_write_error(run.error())));
    e.step = kPaircodeStep;
    return std::unexpected(e);
  }
  if (!run->success()) {
    std::string text = run->err + "\n" + run->out;
    std::string lower = core::ascii_lower(text);
    constexpr std::array<std::string_view, 5> kUnreachable = {"无法连接", "connection refused", "connect error",
                                                              "error sending request", "failed to connect"};
    bool unreachable = std::any_of(kUnreachable.begin(), kUnreachable.end(),
                                   [&](std::string_view needle) { return lower.find(needle) != std::string::npos; });
    if (unreachable)
      return std::unexpected(
          error_of(PairError::Kind::RuntimeNotReady, core::cut_chars(core::redact_secrets(text), 200)));
    PairError e = error_of(PairError::Kind::CliFailed, core::cut_chars(core::redact_secrets(text), 300));
    e.step = kPaircodeStep;
    e.exit_code = run->exit_code();
    return std::unexpected(e);
  }
  auto value = core::parse_strict_json(core::trim(run->out));
  if (!value) {
    return std::unexpected(
        error_of(PairError::Kind::BadResponse, fmt::format("解析 get-paircode 输出失败：{}", value.error().text())));
  }
  if (value->is_object()) {
    if (auto code = core::get_string(*value, "pairing_code"); code && !core::trim(*code).empty()) {
      return std::string(core::trim(*code));
    }
  }
  return std::unexpected(error_of(PairError::Kind::BadResponse, "get-paircode 输出里没有 pairing_code"));
}

std::expected<std::string, PairError> exchange_code(const PairTarget& target, const std::string& code) {
  auto req = gateway_request("POST", target, "/pair");
  req.headers.push_back({"X-Pairing-Code", code});
  auto resp = core::http_send(req);
  if (!resp) return std::unexpected(error_of(PairError::Kind::RuntimeNotReady, resp.error().text()));
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(error_of(
        PairError::Kind::BadResponse,
        fmt::format("/pair 返回 {}：{}", resp->status, core::cut_chars(core::redact_secrets(resp->body), 200))));
  }
  auto value = core::parse_strict_json(resp->body);
  if (!value)
    return std::unexpected(
        error_of(PairError::Kind::BadResponse, fmt::format("解析 /pair 响应失败：{}", value.error().text())));
  if (!value->is_object() || !value->contains("paired") || (*value)["paired"] != true) {
    return std::unexpected(error_of(PairError::Kind::BadResponse, "/pair 未返回 paired=true"));
  }
  auto token = core::get_string(*value, "token");
  if (!token || core::trim(*token).empty())
    return std::unexpected(error_of(PairError::Kind::BadResponse, "/pair 响应里没有 token"));
  std::string trimmed(core::trim(*token));
  if (!trimmed.starts_with(kTokenPrefix)) log::warn(kLog, "pair: /pair 返回的 token 不以 {} 开头", kTokenPrefix);
  return trimmed;
}

std::expected<void, PairError> save_token(const PairTarget& target, const std::string& token) {
  std::error_code ec;
  fs::create_directories(target.data_dir, ec);
  if (ec) {
    return std::unexpected(
        save_failed(fmt::format("创建 {} 失败：{}", display_path(target.data_dir), core::os_error_text(ec.value()))));
  }
  OSTREL_CHECK(ensure_file_mode(target.data_dir, 0700));
  fs::path path = target.data_dir / "gateway-token";
  core::AtomicWriteOptions options;
  options.temp_path = target.data_dir / ".gateway-token.tmp";
  options.mode = 0600;
  options.fsync = true;
  options.create_parent = false;
  auto written = core::write_file_atomic(path, token + "\n", options);
  if (!written) {
    std::string os = core::os_error_text(written.error().error.value());
    switch (written.error().step) {
      case core::AtomicWriteError::Step::Write:
      case core::AtomicWriteError::Step::Sync:
        return std::unexpected(save_failed(fmt::format("写入 {} 失败：{}", display_path(options.temp_path), os)));
      case core::AtomicWriteError::Step::Rename:
        return std::unexpected(save_failed(fmt::format("替换 {} 失败：{}", display_path(path), os)));
      default:
        return std::unexpected(save_failed(fmt::format("创建 {} 失败：{}", display_path(options.temp_path), os)));
    }
  }
  OSTREL_CHECK(ensure_file_mode(path, 0600));
  log::info(kLog, "pair: 已配对并保存 token（{}）", token_fingerprint(token));
  return {};
}

}  // namespace

PairTarget new_pair_target(fs::path executable, fs::path config_dir, fs::path data_dir, std::uint16_t port) {
  return PairTarget{std::move(executable), std::move(config_dir), std::move(data_dir), "127.0.0.1", port};
}

std::string fmt_pair_error(const PairError& e) {
  switch (e.kind) {
    case PairError::Kind::RuntimeNotReady: return fmt::format("运行时未就绪：{}", e.message);
    case PairError::Kind::CliFailed:
      return fmt::format("Brindlex CLI 执行「{}」失败（退出码 {}）：{}", e.step, core::debug_option(e.exit_code),
                         e.message);
    case PairError::Kind::RequestFailed: return fmt::format("请求本机网关失败：{}", e.message);
    case PairError::Kind::BadResponse: return fmt::format("网关响应异常：{}", e.message);
    case PairError::Kind::TokenSaveFailed: return fmt::format("保存网关 token 失败：{}", e.message);
    case PairError::Kind::RepairExhausted:
      return fmt::format("配对失败（已尝试重配 {} 次）：{}", e.attempts, e.message);
  }
  return {};
}

std::string token_fingerprint(std::string_view token) {
  std::string_view body = token.starts_with(kTokenPrefix) ? token.substr(kTokenPrefix.size()) : token;
  return fmt::format("{}…({})", core::first_chars(body, 4), core::char_count(token));
}

std::expected<TokenCheck, PairError> probe_token(const PairTarget& target, std::string_view token) {
  auto req = gateway_request("GET", target, "/api/status");
  req.bearer_token = std::string(token);
  auto resp = core::http_send(req);
  if (!resp) return std::unexpected(error_of(PairError::Kind::RuntimeNotReady, resp.error().text()));
  if (resp->status >= 200 && resp->status <= 299) return TokenCheck::Accepted;
  if (resp->status == 401 || resp->status == 403) return TokenCheck::Rejected;
  return std::unexpected(error_of(PairError::Kind::RequestFailed, fmt::format("/api/status 返回 {}", resp->status)));
}

std::expected<Paired, PairError> pair_gateway(const PairTarget& target) {
  OSTREL_TRY(saved, read_saved_token(target));
  bool rejected_saved = false;
  if (*saved) {
    OSTREL_TRY(check, probe_token(target, **saved));
    if (*check == TokenCheck::Accepted) {
      log::info(kLog, "pair: 已有 token 可用（{}），跳过配对", token_fingerprint(**saved));
      return Paired{**saved, false};
    }
    log::warn(kLog, "pair: 已保存的 token 失效，重配一次");
    rejected_saved = true;
  }
  OSTREL_TRY(code, fetch_pairing_code(target));
  OSTREL_TRY(token, exchange_code(target, *code));
  OSTREL_CHECK(save_token(target, *token));
  OSTREL_TRY(check, probe_token(target, *token));
  if (*check == TokenCheck::Rejected) {
    PairError e = error_of(PairError::Kind::RepairExhausted, "重配后 /api/status 仍返回 401（不再重试）");
    e.attempts = 1;
    return std::unexpected(e);
  }
  return Paired{*token, rejected_saved};
}

std::string config_init_marker_line(std::uint64_t bytes, std::int64_t mtime_ns) {
  return fmt::format("bytes={} mtime={}\n", bytes, mtime_ns);
}

std::optional<std::string> config_file_stamp(const fs::path& dir) {
  struct stat st{};
  fs::path config = dir / "config" / "config.toml";
  if (::stat(config.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return config_init_marker_line(static_cast<std::uint64_t>(st.st_size), mtime_ns);
}

namespace {

struct TrustSlot {
  std::mutex mutex;
  fs::path dir;
  std::optional<std::string> stamp;  // the chain's end; none when there is no chain
};
TrustSlot& trust_slot() {
  static TrustSlot slot;
  return slot;
}

// The data root of the start-up edit this thread is inside, if any.
thread_local const fs::path* t_edit_dir = nullptr;

}  // namespace

StartEditTrust::StartEditTrust(fs::path dir) : dir_(std::move(dir)) {
  auto stamp = config_file_stamp(dir_);
  auto marker = core::read_file(dir_ / ".config-init-ok", 4096);
  auto& slot = trust_slot();
  std::lock_guard lock(slot.mutex);
  slot.dir = dir_;
  slot.stamp.reset();
  if (stamp && marker && core::trim(*marker) == core::trim(*stamp)) slot.stamp = std::move(stamp);
}

StartEditTrust::~StartEditTrust() {
  auto& slot = trust_slot();
  std::lock_guard lock(slot.mutex);
  slot.stamp.reset();
}

std::optional<std::string> StartEditTrust::enter() {
  t_edit_dir = &dir_;
  return config_file_stamp(dir_);
}

void StartEditTrust::follow(const std::optional<std::string>& before) {
  t_edit_dir = nullptr;
  auto after = config_file_stamp(dir_);
  auto& slot = trust_slot();
  std::lock_guard lock(slot.mutex);
  // Either the chain followed the edit's runs up to the file as it is, or the edit made
  // no run of its own and the file was as the chain left it before.
  bool followed = slot.stamp && after && *slot.stamp == *after;
  bool whole = slot.stamp && before && after && *slot.stamp == *before;
  if (slot.dir != dir_ || !(followed || whole)) {
    slot.stamp.reset();
  } else {
    slot.stamp = std::move(after);
  }
}

std::optional<std::string> start_edit_step_begins(const fs::path& config_dir) {
  if (t_edit_dir == nullptr || *t_edit_dir / "config" != config_dir) return std::nullopt;
  return config_file_stamp(*t_edit_dir);
}

void start_edit_step_ends(const fs::path& config_dir, const std::optional<std::string>& before) {
  auto after = config_file_stamp(config_dir.parent_path());
  auto& slot = trust_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.stamp && before && after && *slot.stamp == *before) {
    slot.stamp = std::move(after);
  } else {
    slot.stamp.reset();
  }
}

bool start_edits_trusted(const fs::path& dir) {
  auto stamp = config_file_stamp(dir);
  auto& slot = trust_slot();
  std::lock_guard lock(slot.mutex);
  return stamp && slot.stamp && slot.dir == dir && *slot.stamp == *stamp;
}

std::expected<void, std::string> refresh_config_init_marker(const fs::path& dir) {
  auto stamp = config_file_stamp(dir);
  if (!stamp) return std::unexpected("读取配置文件属性失败");
  fs::path marker = dir / ".config-init-ok";
  core::AtomicWriteOptions options;
  options.temp_path = dir / ".config-init-ok.tmp";
  options.mode = 0600;
  options.fsync = false;
  options.create_parent = false;
  auto written = core::write_file_atomic(marker, *stamp, options);
  if (!written) {
    std::string os = core::os_error_text(written.error().error.value());
    if (written.error().step == core::AtomicWriteError::Step::Rename) {
      return std::unexpected(fmt::format("替换 {} 失败：{}", display_path(marker), os));
    }
    return std::unexpected(fmt::format("写入 {} 失败：{}", display_path(options.temp_path), os));
  }
  return {};
}

std::expected<core::Json, std::string> runtime_status(const std::string& host, std::uint16_t port) {
  core::HttpRequest req;
  req.url = fmt::format("http://{}:{}/api/status", host, port);
  req.timeout = std::chrono::seconds(2);
  req.connect_timeout = std::chrono::seconds(2);
  auto resp = core::http_send(req);
  if (!resp) return std::unexpected(resp.error().text());
  if (resp->status < 200 || resp->status > 299) {
    std::string_view reason = core::http_reason(resp->status);
    return std::unexpected(
        fmt::format("status {} {}", resp->status, reason.empty() ? "<unknown status code>" : reason));
  }
  auto value = core::parse_strict_json(resp->body);
  if (!value) return std::unexpected(fmt::format("parse status: {}", value.error().text()));
  return *value;
}

void record_runtime_version() {
  // The endpoint is copied out of the child slot, so a stop never waits for this request.
  auto endpoint = child_endpoint();
  if (!endpoint) return;
  auto status = runtime_status(endpoint->first, endpoint->second);
  if (!status || !status->is_object()) return;
  if (auto version = core::get_string(*status, "version")) set_runtime_version(std::move(version));
}

}  // namespace ostrel::brindlex
