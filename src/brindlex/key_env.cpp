/*
 * Reads model keys from two files under the data root and maps a capability and provider to an
 * environment variable name. The two readers treat trouble differently: keys.toml reports an error
 * once it exists but cannot be read or parsed, while video.json simply yields no key.
 */
#include "brindlex/key_env.h"

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "core/toml.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace ostrel::brindlex {

std::expected<KeysTable, std::string> read_keys_file(const std::filesystem::path& data_root) {
  std::filesystem::path path = data_root / "keys.toml";
  struct stat st {};
  // Checked apart from the read, so that an absent file gives an empty table and an unreadable one
  // gives an error.
  if (::stat(path.c_str(), &st) != 0) return KeysTable{};
  auto bytes = core::read_file(path, 1 << 20);
  if (!bytes) return std::unexpected(fmt::format("读不了 keys.toml：{}", core::os_error_text(bytes.error().value())));
  auto doc = core::TomlTable::parse(*bytes);
  if (!doc) return std::unexpected(fmt::format("keys.toml 内容不对：{}", doc.error().message));
  KeysTable table;
  // Walks two levels, so [image.minimax] with api_key = " k " is stored as (image, minimax) → k.
  // Entries without a string api_key are skipped, not reported.
  for (const std::string& capability : doc->keys({})) {
    for (const std::string& provider : doc->keys({capability})) {
      auto key = doc->get_string({capability, provider, "api_key"});
      if (!key) continue;
      std::string trimmed(core::trim(*key));
      if (trimmed.empty()) continue;
      table[{capability, provider}] = std::move(trimmed);
    }
  }
  return table;
}

std::optional<std::string_view> key_env_var_for(std::string_view capability, std::string_view provider) {
  if (provider == "minimax" &&
      (capability == "image" || capability == "video" || capability == "audio" || capability == "asr")) {
    return "MINIMAX_API_KEY";
  }
  if (capability == "asr" && provider == "dashscope") return "DASHSCOPE_API_KEY";
  if (capability == "search" && provider == "tavily") return "TAVILY_API_KEY";
  if (capability == "search" && provider == "deepseek") return "DEEPSEEK_API_KEY";
  // A pair not listed has no variable; callers must handle none.
  return std::nullopt;
}

std::optional<std::string> video_json_api_key(const std::filesystem::path& data_root) {
  auto bytes = core::read_file(data_root / "video.json", 1 << 20);
  if (!bytes) return std::nullopt;
  auto value = core::parse_json(*bytes);
  if (!value || !value->is_object() || !value->contains("models") || !(*value)["models"].is_array()) return std::nullopt;
  // The first minimax model with a non-blank apiKey wins; blank ones are passed over and the
  // search goes on.
  for (const core::Json& model : (*value)["models"]) {
    if (!model.is_object() || core::get_string(model, "provider") != "minimax") continue;
    auto key = core::get_string(model, "apiKey");
    if (!key) continue;
    std::string trimmed(core::trim(*key));
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

}  // namespace ostrel::brindlex
