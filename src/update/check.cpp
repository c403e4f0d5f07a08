/*
 * Asks the companion service for the latest version, decides whether it is newer than the running
 * one and picks the package that suits this machine. check_update drives it: the body goes through
 * parse_version_resp, the versions through is_newer, and the result is returned as JSON for the
 * page. On the way the chosen package's address, type and digest go into g_kept, a process-wide
 * slot behind its own mutex, and install_update accepts only what it finds there. An install
 * therefore needs an earlier check in the same process.
 */
#include "update/update.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/strict_json.h"
#include "core/text.h"

namespace ostrel::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::update";

std::mutex g_kept_mutex;
std::optional<KeptRecord> g_kept;

// Positions matter: parse_version_resp reads the version at 0, the addresses at 1 to 8 and the
// digests at 9 to 11, and check_update takes the first three addresses as deb, rpm and appimage.
// package_url_keys must list the addresses in this same order.
constexpr core::RecordField kFields[] = {
    {"version", core::FieldKind::String},
    {"deb_url", core::FieldKind::OptionalString},
    {"rpm_url", core::FieldKind::OptionalString},
    {"appimage_url", core::FieldKind::OptionalString},
    {"macos_dmg_url", core::FieldKind::OptionalString},
    {"windows_exe_url", core::FieldKind::OptionalString},
    {"windows_msi_url", core::FieldKind::OptionalString},
    {"windows_setup_url", core::FieldKind::OptionalString},
    {"windows_update_url", core::FieldKind::OptionalString},
    {"deb_sha256", core::FieldKind::OptionalString},
    {"rpm_sha256", core::FieldKind::OptionalString},
    {"appimage_sha256", core::FieldKind::OptionalString},
};

bool is_sha256_hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// "changelog" given twice: the record reader checks its own fields only.
bool changelog_twice(std::string_view text) {
  int seen = 0;
  // At depth 1 the parser reports the keys of the outermost object, so a "changelog" nested deeper
  // is not counted. Returning true keeps each value and lets the parse go on.
  auto count = [&seen](int depth, core::Json::parse_event_t event, core::Json& parsed) {
    if (depth == 1 && event == core::Json::parse_event_t::key && parsed == "changelog") ++seen;
    return true;
  };
  [[maybe_unused]] auto whole = core::Json::parse(text, count, false);
  return seen > 1;
}

}  // namespace

const std::vector<std::string>& package_url_keys() {
  static const std::vector<std::string> keys = {"deb_url",           "rpm_url",           "appimage_url",
                                                "macos_dmg_url",     "windows_exe_url",   "windows_msi_url",
                                                "windows_setup_url", "windows_update_url"};
  return keys;
}

// Goes over the body three times: for the typed fields, as strict JSON for the whole text, and for
// a repeated changelog. The first fault found is returned as text, and no partial record is handed
// out.
std::expected<VersionResp, std::string> parse_version_resp(std::string_view body) {
  const core::RecordShape shape{"VersionResp", kFields};
  auto values = core::parse_record(body, shape);
  if (!values) return std::unexpected(values.error().text());
  auto whole = core::parse_strict_json(body);
  if (!whole) return std::unexpected(whole.error().text());
  if (changelog_twice(body)) return std::unexpected(std::string("duplicate field `changelog`"));

  VersionResp out;
  out.version = (*values)[0].get<std::string>();
  for (std::size_t i = 1; i <= 8; ++i) {
    const core::Json& v = (*values)[i];
    out.urls.push_back(v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt);
  }
  std::optional<std::string>* sums[] = {&out.deb_sha256, &out.rpm_sha256, &out.appimage_sha256};
  for (std::size_t i = 0; i < 3; ++i) {
    const core::Json& v = (*values)[9 + i];
    if (v.is_null()) continue;
    std::string text = v.get<std::string>();
    if (!is_sha256_hex(text))
      return std::unexpected(fmt::format("invalid value for `{}`: not 64 hex digits", kFields[9 + i].key));
    *sums[i] = core::ascii_lower(text);
  }
  // A missing changelog gives an empty list, but an explicit null is refused, as it is not an
  // array.
  if (auto it = whole->find("changelog"); it != whole->end()) {
    if (!it->is_array()) return std::unexpected(std::string("invalid type for `changelog`, expected a sequence"));
    for (const core::Json& line : *it) {
      if (!line.is_string()) return std::unexpected(std::string("invalid type in `changelog`, expected a string"));
      out.changelog.push_back(line.get<std::string>());
    }
  }
  return out;
}

std::vector<std::uint32_t> version_numbers(std::string_view text) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  // With <= the last part is looked at even when it is empty; start then moves past the end and
  // the loop stops.
  while (start <= text.size()) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    // A part that parse_u32 refuses is left out, and the numbers after it move up one place.
    if (auto n = core::parse_u32(text.substr(start, dot - start))) out.push_back(*n);
    start = dot + 1;
  }
  return out;
}

bool is_newer(std::string_view current, std::string_view latest) {
  const auto a = version_numbers(current);
  const auto b = version_numbers(latest);
  // Three numbers decide, and missing ones count as 0. From 1.9 to 1.10.0 the second differs, 9
  // against 10, so the latter is newer; 1.2 and 1.2.0 are equal.
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint32_t x = i < a.size() ? a[i] : 0;
    std::uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return y > x;
  }
  return false;
}

// A machine with both package managers counts as deb, one with neither as appimage.
std::string detect_package_type(const PackageProbe& probe) {
  if (core::exists_following(probe.dpkg)) return "deb";
  if (core::exists_following(probe.rpm)) return "rpm";
  return "appimage";
}

std::expected<core::OrderedJson, std::string> check_update(const CheckOptions& options) {
  core::HttpRequest http;
  http.url = options.base + "/api/version?product=ostrelai";
  // A stalled service must not leave the page's call open for ever.
  http.timeout = options.timeout;
  http.connect_timeout = options.timeout;
  http.max_body = 1 << 20;
  auto answer = core::http_send(http);
  if (!answer) {
    if (answer.error().after_head()) return std::unexpected(fmt::format("解析失败: {}", answer.error().text()));
    return std::unexpected(fmt::format("网络错误: {}", answer.error().text()));
  }
  if (answer->status < 200 || answer->status > 299) {
    std::string_view reason = core::http_reason(answer->status);
    return std::unexpected(fmt::format("服务器返回 {} {}", answer->status,
                                       reason.empty() ? std::string_view("<unknown status code>") : reason));
  }
  auto record = parse_version_resp(answer->body);
  if (!record) return std::unexpected(fmt::format("解析失败: {}", record.error()));

  const bool has_update = is_newer(options.current_version, record->version);
  const std::string type = detect_package_type(options.probe);
  const std::size_t index = type == "deb" ? 0 : type == "rpm" ? 1 : 2;
  const std::optional<std::string>& url = record->urls[index];
  // Without a newer version there is nothing to install, so a missing package is no
  // failure then.
  if (!url && has_update) return std::unexpected(std::string("该平台 (linux) 暂无安装包，请联系管理员"));
  log::info(kLog, "check_update: current={}, latest={}, has_update={}, platform={}, pkg_type={}",
            options.current_version, record->version, has_update ? "true" : "false", "linux", type);

  core::OrderedJson out = core::OrderedJson::object();
  out["has_update"] = has_update;
  out["current_version"] = options.current_version;
  out["latest_version"] = record->version;
  out["changelog"] = record->changelog;
  out["download_url"] = url.value_or("");
  out["platform"] = "linux";
  out["package_type"] = type;
  out["need_sudo"] = type != "appimage";
  for (std::size_t i = 0; i < 8; ++i) {
    if (record->urls[i])
      out[package_url_keys()[i]] = *record->urls[i];
    else
      out[package_url_keys()[i]] = nullptr;
  }

  // Kept even when nothing newer exists. After a failed check, or one without an address for this
  // package type, the record of an earlier check stays. A missing digest is kept as missing, and
  // install_update then refuses the package.
  if (url) {
    const std::optional<std::string>& sum = index == 0   ? record->deb_sha256
                                            : index == 1 ? record->rpm_sha256
                                                         : record->appimage_sha256;
    std::lock_guard lock(g_kept_mutex);
    g_kept = KeptRecord{*url, type, sum};
  }
  return out;
}

// Returns a copy, so a check that runs meanwhile cannot change what the caller holds.
std::optional<KeptRecord> kept_record() {
  std::lock_guard lock(g_kept_mutex);
  return g_kept;
}

void forget_kept_record() {
  std::lock_guard lock(g_kept_mutex);
  g_kept.reset();
}

}  // namespace ostrel::update
