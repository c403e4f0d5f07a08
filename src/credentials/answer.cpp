#include "core/log.h"
#include "core/text.h"
#include "core/try.h"
#include "credentials/requests.h"

#include <unistd.h>

#include <fmt/format.h>

namespace ostrel::credentials {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::cred_requests";
constexpr std::string_view kNoSuchRequest = "凭据请求不存在或已过期";

bool has_content(const std::optional<std::string>& text) { return text && !core::trim(*text).empty(); }

// The field's value read with its type checked; the error names the field only.
template <typename T>
std::expected<std::optional<T>, std::string> optional_field(const core::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<T>{};
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::unexpected(fmt::format("invalid type for field `{}`", key));
  } else {
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for field `{}`", key));
  }
  return std::optional<T>(it->get<T>());
}

}  // namespace

std::expected<CredAnswer, std::string> parse_cred_answer(const core::Json& payload) {
  if (!payload.is_object()) return std::unexpected("expected an object");
  CredAnswer a;
  for (const char* key : {"id", "status"}) {
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for field `{}`", key));
  }
  a.id = payload["id"].get<std::string>();
  a.status = payload["status"].get<std::string>();
  if (a.status != "ok" && a.status != "cancelled") return std::unexpected("unknown variant for field `status`");
  OSTREL_TRY(secret, optional_field<std::string>(payload, "secret"));
  OSTREL_TRY(username, optional_field<std::string>(payload, "username"));
  OSTREL_TRY(remember, optional_field<bool>(payload, "remember"));
  a.secret = std::move(*secret);
  a.username = std::move(*username);
  a.remember = *remember;
  return a;
}

std::expected<void, std::string> apply_credential_answer(const fs::path& dir, CredRequestState& state,
                                                         const CredAnswer& answer) {
  std::optional<CredResponseFile> replay;
  bool spent = false;
  {
    std::lock_guard lock(state.mutex);
    if (auto it = state.answered.find(answer.id); it != state.answered.end()) {
      replay = it->second.response;
      spent = it->second.spent;
    }
  }
  if (replay) {
    // Its requester collected it already: nothing to write again.
    if (spent) return {};
    return write_response_file(dir, *replay);
  }

  bool ok = answer.status == "ok";
  // Checked while the group is still pending, so a refused answer leaves the prompt as it was.
  if (ok && (!answer.secret || answer.secret->empty())) return std::unexpected("应答缺少 secret");

  PendingGroup group;
  {
    std::lock_guard lock(state.mutex);
    auto key = state.pending_ids.find(answer.id);
    if (key == state.pending_ids.end()) return std::unexpected(std::string(kNoSuchRequest));
    auto taken = take_pending_group(state, key->second);
    if (!taken) return std::unexpected(std::string(kNoSuchRequest));
    group = std::move(*taken);
    // Its ids stay in pending_ids until each is answered: a tick in between must
    // neither raise their files again nor time them out.
  }

  std::uint64_t now = now_ms();
  const std::string& host = group.request.host;
  std::optional<std::string> username;
  if (has_content(answer.username)) {
    username = answer.username;
  } else if (group.request.username) {
    username = group.request.username;
  }
  std::optional<bool> remembered;
  if (ok) {
    if (!username) username = std::string();
    remembered = false;
    if (answer.remember.value_or(false)) {
      auto stored = store_credential(host, *username, *answer.secret);
      if (stored) {
        remembered = true;
        if (stored->index_warning) {
          log::event(log::Level::Warn, kLog, stored->index_warning->event,
                     {log::text("error", stored->index_warning->detail)});
        }
      } else {
        log::event(log::Level::Warn, kLog, "cred-requests: keyring write failed",
                   {log::text("host", host), log::text("error", stored.error())});
      }
    }
  }

  std::lock_guard lock(state.mutex);
  for (std::size_t i = 0; i < group.ids.size(); ++i) {
    CredResponseFile response{group.ids[i],
                              ok ? ResponseStatus::Ok : ResponseStatus::Cancelled,
                              host,
                              username,
                              ok ? answer.secret : std::nullopt,
                              remembered,
                              now};
    if (auto written = write_response_file(dir, response); !written) {
      // The rest get no answer now; the next scan raises their files again.
      for (std::size_t j = i; j < group.ids.size(); ++j) state.pending_ids.erase(group.ids[j]);
      return written;
    }
    withdraw_if_requester_gone(dir, group.paths[i], group.ids[i]);
    state.pending_ids.erase(group.ids[i]);
    record_answered(state, group.ids[i], now, std::move(response));
  }
  return {};
}

}  // namespace ostrel::credentials
