/*
 * Answers the page's three risk-profile commands: show an alias's profile, save a new one into
 * config.toml, and restart the daemon to confirm that it runs what the file says. Saving goes
 * through rewrite_config, which changes the file under the write lock and hands back the text it
 * verified; the answer is built from that text. The daemon's own values come from its HTTP config
 * endpoint and are compared with the file's view. Get and save treat a daemon that gives no answer
 * as an unknown level, while apply fails on it.
 */
#include "risk/commands.h"

#include "brindlex/brindlex.h"
#include "core/disk.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/toml.h"
#include "core/try.h"
#include "risk/risk.h"
#include "shell/shell.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

namespace ostrel::risk {

namespace {

shell::Outcome fail(const RiskError& e) { return std::unexpected(shell::PageError::ordered(risk_error_json(e))); }
RiskError io(std::string_view text) { return {"risk-io", fmt::format("读写配置失败：{}", text)}; }
RiskError config_missing(const std::filesystem::path& path, std::string_view why) {
  return {"risk-config-missing", fmt::format("找不到配置文件：{}：{}", path.string(), why)};
}
// Several differences become one message: "allowed_tools" and "excluded_tools" are joined as
// "allowed_tools, excluded_tools".
RiskError not_applied(const std::vector<std::string>& texts) {
  std::string joined;
  for (const auto& t : texts) joined += (joined.empty() ? "" : ", ") + t;
  return {"risk-profile-not-applied", fmt::format("保存后回读不一致：{}（可能没重启，或运行时覆盖了配置）", joined)};
}

std::filesystem::path config_path() { return core::data_root() / "config" / "config.toml"; }

std::expected<std::string, RiskError> read_config() {
  auto text = core::read_file(config_path());
  if (!text) return std::unexpected(config_missing(config_path(), text.error().message()));
  // Bytes that are not UTF-8 get the same error kind as an unreadable file, so callers handle one
  // case for a configuration that cannot be used as text.
  if (!core::is_valid_utf8(*text))
    return std::unexpected(config_missing(config_path(), "stream did not contain valid UTF-8"));
  return std::move(*text);
}

// The alias's profile object as the running daemon uses it; none when it cannot be had.
std::optional<core::Json> fetch_live_risk_profile(std::uint16_t port, const std::string& token,
                                                  const std::string& alias) {
  const brindlex::GatewayApi api(brindlex::GatewayEndpoint{port, token});
  brindlex::GatewayCall call;
  call.timeout = std::chrono::seconds(10);
  auto response = api.send("GET", "/api/config", std::nullopt, call);
  // A failed request, a body that is not JSON and a missing or mistyped object all end in the same
  // none, so callers cannot tell a stopped daemon from an alias it does not know.
  if (!response) return std::nullopt;
  auto body = core::parse_json(response->body);
  if (!body || !body->is_object()) return std::nullopt;
  auto profiles = body->find("risk_profiles");
  if (profiles == body->end() || !profiles->is_object()) return std::nullopt;
  auto profile = profiles->find(alias);
  if (profile == profiles->end() || !profile->is_object()) return std::nullopt;
  return *profile;
}

// The level the running daemon uses for the alias; none when it cannot be had.
std::optional<std::string> fetch_live_risk_level(std::uint16_t port, const std::string& token,
                                                 const std::string& alias) {
  auto profile = fetch_live_risk_profile(port, token, alias);
  if (!profile) return std::nullopt;
  return core::get_string(*profile, "level");
}

RiskLiveStatus check_live_risk_status(const shell::Invocation& inv, const RiskProfileView& view) {
  auto endpoint = brindlex::daemon_of(inv.app()).endpoint();
  std::optional<std::string> live;
  // Without a port and a token nothing is asked. live then stays empty, which risk_live_status
  // reports as unknown and not as pending.
  if (endpoint && endpoint->port != 0 && endpoint->token)
    live = fetch_live_risk_level(endpoint->port, *endpoint->token, view.alias);
  return risk_live_status(view, live);
}

// Accepts an object with the four named keys or an array of four in the same order, such as
// ["full", [], false, []]. Only the shape and the types are checked here; whether the level is a
// known word is left to cmd_risk_profile_save.
std::expected<RiskPatch, std::string> read_patch(const core::Json& patch) {
  RiskPatch out;
  auto strings = [](const core::Json& v, const char* name) -> std::expected<std::vector<std::string>, std::string> {
    if (!v.is_array()) return std::unexpected(fmt::format("invalid type for `{}`, expected a sequence", name));
    std::vector<std::string> list;
    for (const auto& s : v) {
      if (!s.is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", name));
      list.push_back(s.get<std::string>());
    }
    return list;
  };
  const core::Json* level = nullptr;
  const core::Json* allowed = nullptr;
  const core::Json* denied = nullptr;
  const core::Json* excluded = nullptr;
  if (patch.is_array()) {
    // The size is settled before the elements are taken, because indexing a const JSON array past
    // its end is undefined.
    if (patch.size() != 4) return std::unexpected(fmt::format("invalid length {}, expected 4 elements", patch.size()));
    level = &patch[0], allowed = &patch[1], denied = &patch[2], excluded = &patch[3];
  } else if (patch.is_object()) {
    // All keys must be present before the lookups below: operator[] on a const JSON object does
    // not insert a missing key and must not be given one.
    for (const char* key : {"level", "allowedTools", "deniedAll", "excludedTools"}) {
      if (!patch.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
    }
    level = &patch["level"], allowed = &patch["allowedTools"], denied = &patch["deniedAll"],
    excluded = &patch["excludedTools"];
  } else {
    return std::unexpected(std::string("invalid type, expected struct RiskPatch"));
  }
  if (!level->is_string()) return std::unexpected(std::string("invalid type for `level`, expected a string"));
  if (!denied->is_boolean()) return std::unexpected(std::string("invalid type for `deniedAll`, expected a boolean"));
  OSTREL_TRY(a, strings(*allowed, "allowedTools"));
  OSTREL_TRY(e, strings(*excluded, "excludedTools"));
  out.level = level->get<std::string>();
  out.allowed_tools = std::move(*a);
  out.denied_all = denied->get<bool>();
  out.excluded_tools = std::move(*e);
  return out;
}

// The rewrite under the write lock: read, rewrite, temporary sibling with the file's
// permission bits, read back, verify, rename. config.toml changes only by that rename.
std::expected<std::string, RiskError> rewrite_config(const std::string& alias, const RiskPatch& patch) {
  const std::filesystem::path path = config_path();
  // In the target's own folder, so the rename stays within one file system. Each rewrite uses this
  // same name, which is why it is touched only while the lock is held.
  const std::filesystem::path tmp = path.parent_path() / "config.toml.risk-tmp";
  // The callback returns nothing, so its verdict leaves through this variable. It starts as an
  // error, so a path that set no verdict could not pass for a success.
  std::expected<std::string, RiskError> result = std::unexpected(io("未执行"));
  auto locked = brindlex::with_config_write_lock(path.parent_path(), [&] {
    // Read inside the lock: text read earlier could lack another lock holder's change, and the
    // rename would then undo that change.
    auto text = read_config();
    if (!text) {
      result = std::unexpected(text.error());
      return;
    }
    const std::string next = apply_risk_patch(*text, alias, patch);
    // A rewrite must never turn a file the daemon could read into one it cannot.
    if (core::TomlTable::parse(*text)) {
      if (auto parsed = core::TomlTable::parse(next); !parsed) {
        result = std::unexpected(io(fmt::format("改写后的配置不是合法 TOML：{}", parsed.error().text())));
        return;
      }
    }
    // The mode comes from the real file. A newly created sibling gets its bits from the umask, and
    // the rename would carry those into place.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      result = std::unexpected(io(std::error_code(errno, std::generic_category()).message()));
      return;
    }
    std::error_code ec;
    {
      // The inner block closes the stream before the file is read back. The explicit flush brings
      // out write errors while they can still stop the rewrite.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << next;
      out.flush();
      if (!out) {
        // errno is saved before close can change it. EIO stands in when it is zero, so the message
        // does not read as success.
        const int err = errno != 0 ? errno : EIO;
        out.close();
        // Left for a look as far as it got, except on a full disk, where it only holds
        // the space that is missing.
        if (core::is_disk_full(err)) std::filesystem::remove(tmp, ec);
        result = std::unexpected(io(fmt::format("写 {} 失败：{}", tmp.string(), core::os_error_text(err))));
        return;
      }
    }
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
    // mode of 0100600 becomes 0600.
    if (::chmod(tmp.c_str(), st.st_mode & 07777) != 0) {
      result = std::unexpected(io(std::error_code(errno, std::generic_category()).message()));
      std::filesystem::remove(tmp, ec);
      return;
    }
    // Verification runs on what the disk returns and not on next, so a wrong write is noticed
    // while config.toml is still untouched.
    auto back = core::read_file(tmp);
    if (!back) {
      result = std::unexpected(io(back.error().message()));
      return;
    }
    if (auto diffs = verify_risk_patch(*back, alias, patch); !diffs.empty()) {
      std::filesystem::remove(tmp, ec);
      result = std::unexpected(not_applied(diffs));
      return;
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
      std::filesystem::remove(tmp, ec);
      result = std::unexpected(io(ec.message()));
      return;
    }
    // The verified text goes out with the result, so the save command builds its view without
    // reading the file again.
    result = std::move(*back);
  });
  // When the lock was not obtained, its error is returned in place of result. A timeout has its
  // own text, which tells the user to try again later.
  if (!locked)
    return std::unexpected(locked.error().timed_out ? io("配置正在被占用，稍后再试") : io(locked.error().text));
  return result;
}

}  // namespace

// An alias without a profile is a normal answer, with missing set and an empty level. Only a bad
// alias or an unreadable file makes this fail.
shell::Outcome cmd_risk_profile_get(const shell::Invocation& inv, std::string alias) {
  if (auto ok = validate_agent_alias(alias); !ok) return fail(ok.error());
  auto text = read_config();
  if (!text) return fail(text.error());
  const RiskProfileView view = read_risk_profile(*text, alias);
  core::OrderedJson out = core::OrderedJson::object();
  out["profile"] = risk_profile_view_json(view);
  out["live"] = risk_live_status_json(check_live_risk_status(inv, view));
  out["levels"] = risk_levels_json();
  return shell::Answer::ordered(out);
}

shell::Outcome cmd_risk_profile_save(const shell::Invocation& inv, std::string alias, core::Json patch_json) {
  auto patch = read_patch(patch_json);
  // A malformed patch is answered with a plain text error, unlike the later failures, which carry
  // a kind and a message.
  if (!patch) {
    return std::unexpected(
        shell::PageError(fmt::format("invalid args `patch` for command `risk_profile_save`: {}", patch.error())));
  }
  if (auto ok = validate_agent_alias(alias); !ok) return fail(ok.error());
  // An unknown word would otherwise reach the verification, where it reads back as supervised and
  // fails as a mismatch that says little to the user.
  if (patch->level != "readonly" && patch->level != "supervised" && patch->level != "full") {
    return fail(io(fmt::format("未知档位 {}（只支持 readonly / supervised / full）", patch->level)));
  }
  if (patch->denied_all && !patch->allowed_tools.empty()) {
    return fail(
        {"risk-deny-all-conflict",
         "deny_all_tools cannot be combined with a non-empty allowed_tools list: deny_all_tools denies every tool, "
         "while allowed_tools = [] alone means unrestricted"});
  }
  auto written = rewrite_config(alias, *patch);
  if (!written) return fail(written.error());
  const RiskProfileView view = read_risk_profile(*written, alias);
  // No restart has happened, so pending tells whether the daemon's level differs from the saved
  // one. It compares the level alone: a change to the tool lists only leaves it false, while
  // restartRequired is set regardless.
  const RiskLiveStatus live = check_live_risk_status(inv, view);
  // Shows the four fields of the patch. The path, workspace and command keys that apply_risk_patch
  // also writes are not part of it.
  const std::string block =
      fmt::format("[risk_profiles.{}]\nlevel = \"{}\"\nallowed_tools = {}\ndeny_all_tools = {}\nexcluded_tools = {}",
                  alias, patch->level, core::toml_string_list(patch->allowed_tools),
                  patch->denied_all ? "true" : "false", core::toml_string_list(patch->excluded_tools));
  core::OrderedJson out = core::OrderedJson::object();
  out["saved"] = true;
  out["restartRequired"] = true;
  out["pending"] = live.pending;
  out["profile"] = risk_profile_view_json(view);
  out["block"] = block;
  return shell::Answer::ordered(out);
}

// Restarts the daemon, waits for its health answer, then compares file and daemon. Success needs a
// live level equal to the file's, then equal tool lists and an equal deny-all switch.
shell::Outcome cmd_risk_profile_apply(const shell::Invocation& inv, std::string alias) {
  if (auto ok = validate_agent_alias(alias); !ok) return fail(ok.error());
  brindlex::Daemon& daemon = brindlex::daemon_of(inv.app());
  // Tested before the lock and the restart, so this failure leaves a running daemon alone.
  if (!daemon.facts().located_binary) return fail(io("不知道运行时二进制路径，无法重启"));
  // Held until the new daemon's level is read, so no other stop or start lands in between.
  auto held = brindlex::Daemon::lifecycle_lock();
  auto restarted = daemon.restart(held);
  if (!restarted) return fail(io(restarted.error()));
  if (!brindlex::wait_gateway_health(restarted->port)) return fail(not_applied({"/health 未在 15s 内返回 200"}));
  auto text = read_config();
  if (!text) return fail(text.error());
  const RiskProfileView view = read_risk_profile(*text, alias);
  // Asked after the restart, so the token is not one remembered from the daemon that was replaced.
  auto endpoint = daemon.endpoint();
  if (!endpoint || !endpoint->token) return fail(io("重启后没有拿到 token"));
  const auto profile = fetch_live_risk_profile(restarted->port, *endpoint->token, alias);
  const auto live = profile ? core::get_string(*profile, "level") : std::nullopt;
  const RiskLiveStatus status = risk_live_status(view, live);
  // pending stays false when the live level is unknown, so that case needs its own test. With
  // readonly in the file and full in the daemon, the text is: level 文件=readonly 网关=Some("full").
  if (status.pending || !live) {
    return fail(
        not_applied({fmt::format("level 文件={} 网关={}", view.level,
                                 live ? fmt::format("Some({})", core::Json(*live).dump()) : std::string("None"))}));
  }
  // live was taken from profile, so a live level that passed the test above means profile holds a
  // value and can be dereferenced.
  if (auto others = live_profile_differences(view, *profile); !others.empty()) return fail(not_applied(others));
  core::OrderedJson out = core::OrderedJson::object();
  out["applied"] = true;
  out["live"] = risk_live_status_json(status);
  // The level was checked through status and the other three names by live_profile_differences. A
  // field added to kAppliedFields needs a comparison there too, or the page is told of a check
  // that did not happen.
  core::OrderedJson checked = core::OrderedJson::array();
  for (std::string_view name : kAppliedFields) checked.push_back(std::string(name));
  out["fieldsChecked"] = std::move(checked);
  return shell::Answer::ordered(out);
}

}  // namespace ostrel::risk
