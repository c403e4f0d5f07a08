/*
 * Builds the page's list of WeCom accounts from wecom_accounts.json in the data root, with the
 * secrets masked. A file that is missing, unreadable, not UTF-8 or of another shape gives an empty
 * array, so the caller sees no error.
 */
#include "bots/bots.h"

#include "bots/internal.h"
#include "core/fs.h"
#include "core/text.h"
#include "credentials/mask.h"

namespace ostrel::bots {

namespace {

constexpr const char* kRequired[] = {"accountId", "name", "botId", "secret"};
constexpr const char* kOptional[] = {"boundBotId", "boundAgentId"};

std::optional<core::OrderedJson> account_of(const core::Json& v) {
  if (!v.is_object()) return std::nullopt;
  core::OrderedJson out;
  for (const char* key : kRequired) {
    auto it = v.find(key);
    // Required keys must be present as strings; otherwise the whole account is refused.
    if (it == v.end() || !it->is_string()) return std::nullopt;
    out[key] = std::string(key) == "secret" ? credentials::mask_key(it->get<std::string>()) : it->get<std::string>();
  }
  for (const char* key : kOptional) {
    auto it = v.find(key);
    // An absent optional key and an explicit null both come out as null, so the page finds the key
    // either way. A number or other type refuses the account.
    if (it != v.end() && !it->is_string() && !it->is_null()) return std::nullopt;
    out[key] = it == v.end() || it->is_null() ? core::OrderedJson(nullptr) : core::OrderedJson(it->get<std::string>());
  }
  return out;
}

}  // namespace

core::OrderedJson wecom_accounts_json(const fs::path& data_root) {
  core::OrderedJson out = core::OrderedJson::array();
  make_data_root(data_root);
  auto text = core::read_file(data_root / "wecom_accounts.json");
  if (!text || !core::is_valid_utf8(*text)) return out;
  auto value = core::parse_json(*text);
  if (!value || !value->is_object()) return out;
  auto accounts = value->find("accounts");
  if (accounts == value->end() || !accounts->is_array()) return out;
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& element : *accounts) {
    auto account = account_of(element);
    if (!account) return out;  // one bad element empties the answer
    list.push_back(std::move(*account));
  }
  return list;
}

}  // namespace ostrel::bots
