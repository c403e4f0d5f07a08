/*
 * Keeps the video models in video.json and tries one of them against the video service. Reads go
 * through read_document, which answers an empty object on failure, and then stored_models, which
 * flattens the list; the view, the choices, the save and the test build on these two. List order
 * carries meaning, as entry 0 is the default. The view shows keys as masks, so the save and the
 * test look up the stored key when a blank or masked one comes back. Nothing is cached between
 * calls: the file is read again each time.
 */
#include "video_settings/video_settings.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "core/app_folder.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "web_access/web_rules.h"

namespace ostrel::video_settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::gateway::video";
// A settings file this large is not ours; reading it whole would be the fault.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;
constexpr std::size_t kMaxErrorBody = 64 * 1024;

// Non-object entries stay in the list with is_object false; dropping them would shift the
// positions that decide the default.
struct StoredModel {
  bool is_object = false;
  std::string provider;
  std::string model;
  std::string name;
  std::string api_key;
};

// Failure is ignored here: a read then finds no file, and set_video_config creates the folder
// again with its own error text.
void ensure_folder(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
}

// The whole document when it is an object; anything unreadable is an empty one.
core::Json read_document(const fs::path& file) {
  ensure_folder(file);
  auto text = core::read_file(file, kMaxConfigBytes);
  if (!text || text->size() > kMaxConfigBytes) return core::Json::object();
  auto doc = core::parse_json(*text);
  if (!doc || !doc->is_object()) return core::Json::object();
  return std::move(*doc);
}

std::vector<StoredModel> stored_models(const core::Json& doc) {
  std::vector<StoredModel> out;
  auto it = doc.find("models");
  if (it == doc.end() || !it->is_array()) return out;
  for (const core::Json& entry : *it) {
    out.push_back({entry.is_object(), core::get_string(entry, "provider").value_or(""),
                   core::get_string(entry, "model").value_or(""), core::get_string(entry, "name").value_or(""),
                   core::get_string(entry, "apiKey").value_or("")});
  }
  return out;
}

// Matches provider and model exactly. The first matching entry decides: if its key is empty the
// search ends with nullopt, even when a later duplicate has one.
std::optional<std::string> stored_key(const std::vector<StoredModel>& list, std::string_view provider,
                                      std::string_view model) {
  for (const StoredModel& m : list) {
    if (!m.is_object || m.provider != provider || m.model != model) continue;
    if (m.api_key.empty()) return std::nullopt;
    return m.api_key;
  }
  return std::nullopt;
}

}  // namespace

fs::path video_config_path() {
  // The App folder, where the key lookup for the daemon reads the same keys.
  return core::app_folder(core::data_root()) / "video.json";
}

// Trims first, so surrounding blanks neither count nor show. "abcd" gives "****" and "sk-abcd1234"
// gives "****1234". The save and the test compare against this same text, so changing the format
// changes what they recognise as a mask.
std::string mask_api_key(std::string_view key) {
  key = core::trim(key);
  if (key.empty()) return {};
  if (key.size() <= 4) return "****";
  // The tail starts on a whole character so the mask stays valid text.
  return fmt::format("****{}", core::utf8_tail(key, 4));
}

core::Json video_config_view(const fs::path& file) {
  auto list = stored_models(read_document(file));
  core::Json models = core::Json::array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    models.push_back({{"provider", list[i].provider},
                      {"model", list[i].model},
                      {"name", list[i].name},
                      {"apiKeyMasked", mask_api_key(list[i].api_key)},
                      {"isDefault", i == 0}});
  }
  return {{"configured", !list.empty()}, {"models", std::move(models)}};
}

// Unlike the view, this drops entries without provider or model, and configured reflects what is
// left. isDefault still follows the position in the stored list, so if entry 0 is dropped no
// choice is marked.
core::Json video_model_options(const fs::path& file) {
  auto list = stored_models(read_document(file));
  core::Json models = core::Json::array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string provider(core::trim(list[i].provider));
    std::string model(core::trim(list[i].model));
    if (provider.empty() || model.empty()) continue;
    models.push_back({{"provider", provider}, {"model", model}, {"isDefault", i == 0}});
  }
  const bool configured = !models.empty();
  return {{"configured", configured}, {"models", std::move(models)}};
}

// Checks every model before anything is written, so one refused entry leaves the file as it was.
// The given list replaces the stored one, and its first entry becomes the default.
std::expected<std::string, std::string> set_video_config(const fs::path& file,
                                                         const std::vector<VideoModelInput>& models) {
  if (models.empty()) return std::unexpected(std::string("至少需要配置一个视频模型"));
  core::Json doc = read_document(file);
  // Taken before doc["models"] is replaced, since blank and masked keys are resolved from the old
  // list.
  const auto stored = stored_models(doc);

  core::Json entries = core::Json::array();
  std::vector<std::string> summary;
  for (const VideoModelInput& in : models) {
    std::string provider(core::trim(in.provider));
    std::string model(core::trim(in.model));
    std::string name(core::trim(in.name));
    std::string key(core::trim(in.api_key));
    if (provider.empty() || model.empty()) return std::unexpected(std::string("每个视频模型都需要 provider 和 model"));
    // The page shows masked keys; saving that list back must not replace a key with
    // its own mask.
    if (!key.empty()) {
      // With "sk-abcd1234" stored, an incoming "****1234" for the same provider and model is
      // cleared here and filled from the file just below.
      if (auto current = stored_key(stored, provider, model); current && key == mask_api_key(*current)) key.clear();
    }
    // A blank key is accepted only if that provider and model already have a stored one.
    if (key.empty()) {
      auto kept = stored_key(stored, provider, model);
      if (!kept) return std::unexpected(fmt::format("{} 的 API Key 不能为空", provider));
      key = std::move(*kept);
    }
    summary.push_back(fmt::format("{}/{}", provider, model));
    entries.push_back({{"provider", provider}, {"model", model}, {"name", name}, {"apiKey", key}});
  }

  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("创建配置目录失败: {}", core::os_error_text(ec.value())));

  // Other top-level keys of the document are kept: other readers may own them.
  doc["models"] = std::move(entries);
  std::string text;
  try {
    // dump can throw, for example on text that is not valid UTF-8; caught here, that becomes an
    // error text and the file stays untouched.
    text = doc.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("序列化配置失败: {}", e.what()));
  }
  core::AtomicWriteOptions options;
  options.mode = 0600;  // it holds API keys
  // The folder was made above, where a failure gets its own message.
  options.create_parent = false;
  if (auto written = core::write_file_atomic(file, text, options); !written) {
    return std::unexpected(fmt::format("写入配置失败: {}", core::os_error_text(written.error().error.value())));
  }
  std::string joined;
  for (const auto& s : summary) joined += (joined.empty() ? "" : ", ") + s;
  // The summary holds provider/model pairs only, which keeps the keys out of this log line.
  log::info(kLog, "set_video_config: {} 个模型 -> {} | {}", summary.size(), file.string(), joined);
  return std::string("ok");
}

std::expected<std::string, std::string> test_video_model(const fs::path& file, const std::string& provider_arg,
                                                         const std::string& model_arg,
                                                         const std::optional<std::string>& api_key,
                                                         const VideoTestOptions& options) {
  std::string provider(core::trim(provider_arg));
  std::string model(core::trim(model_arg));
  if (provider.empty() || model.empty()) return std::unexpected(std::string("provider 和 model 不能为空"));

  // A key typed on the page wins over the stored one, so a new key can be tested before it is
  // saved. Blank input, or the mask of the stored key, falls back to the file.
  std::string key = api_key ? std::string(core::trim(*api_key)) : std::string();
  const auto stored = stored_key(stored_models(read_document(file)), provider, model);
  if (key.empty() || (stored && key == mask_api_key(*stored))) key = stored.value_or("");
  if (key.empty()) return std::unexpected(std::string("缺少 API Key，请先填写"));

  core::HttpRequest http;
  http.method = "POST";
  http.url = fmt::format("{}/v2/video_generation", options.api_root);
  http.headers.push_back({"Authorization", fmt::format("Bearer {}", key)});
  core::set_json_body(http, core::Json{{"model", model}});
  http.timeout = options.timeout;
  http.connect_timeout = options.timeout;
  http.max_body = kMaxErrorBody;
  http.follow_redirects = true;
  http.max_redirects = 5;
  // The request carries the key in its Authorization header, so redirects are held to the origin
  // of the first URL.
  http.redirect_check = web_access::same_origin_only(web_access::url_origin(http.url));

  // A body that could not be read to its end still gives its start.
  auto answer = core::answer_of(core::http_send(http));
  if (!answer) {
    const core::HttpError& e = answer.error();
    log::error(kLog, "test_video_model 请求失败: {}", e.text());
    if (e.kind == core::HttpError::Kind::Timeout) return std::unexpected(std::string("连接超时，请检查网络"));
    return std::unexpected(fmt::format("连接失败: {}", e.text()));
  }
  const long status = answer->status;
  const std::string& body = answer->body;

  if (status >= 200 && status < 300) return std::string("连接成功");
  if (status == 400) {
    // The probe body is deliberately incomplete: a refusal for invalid parameters means
    // the key and model were accepted.
    if (body.empty() || body.find("2013") != std::string::npos || body.find("invalid params") != std::string::npos) {
      return std::string("连接成功");
    }
    return std::unexpected(fmt::format("模型不可用：{}", core::utf8_prefix(body, 150)));
  }
  if (status == 401 || status == 403) {
    log::warn(kLog, "test_video_model 401/403: {}", core::utf8_prefix(body, 200));
    return std::unexpected(std::string("API Key 无效，请检查后重试"));
  }
  if (status == 402) return std::unexpected(std::string("这把 Key 的余额用完了，充值后重试"));
  log::warn(kLog, "test_video_model {}: {}", core::http_status_line(status), core::utf8_prefix(body, 200));
  return std::unexpected(fmt::format("服务器返回错误 ({}): {}", status, core::utf8_prefix(body, 150)));
}

}  // namespace ostrel::video_settings
