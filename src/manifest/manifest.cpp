#include "manifest/manifest.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/origin.h"
#include "core/program_folders.h"
#include "core/text.h"
#include "core/url.h"

namespace ostrel::manifest {

std::string_view app_version() { return OSTREL_VERSION; }
std::string_view product_name() { return "ostrelAI"; }
std::string_view main_executable() { return "ostrelai"; }
std::string_view identifier() { return core::kAppIdentifier; }
std::string_view window_title() { return "OstrelAI"; }

std::optional<SemanticVersion> parse_version(std::string_view text) {
  SemanticVersion v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(0, dot);
    if (digits.empty() || digits.front() == '+' || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    auto n = core::parse_u32(digits);
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

PackageIdentity package_identity() {
  // The version is a constant of the build; one that does not parse is the build's fault.
  auto version = parse_version(app_version());
  if (!version) throw std::logic_error("the application version does not parse");
  return {std::string(product_name()), *version, OSTREL_AUTHORS, OSTREL_DESCRIPTION, std::string(main_executable())};
}

std::optional<std::string> development_url() {
#ifdef OSTREL_DEV_URL
  return std::string(OSTREL_DEV_URL);
#else
  return std::nullopt;
#endif
}

std::string companion_base() {
  const char* value = std::getenv("PINDLE_API");
  if (value != nullptr && *value != '\0' && core::is_valid_utf8(value)) return value;
  return fmt::format("https://{}", OSTREL_COMPANION_HOST);
}

std::optional<std::string> companion_origin(std::string_view base) { return core::web_origin(base); }

std::string preview_base() { return core::preview_base(); }

DeploymentHosts deployment_hosts() {
  auto setting = [](const char* variable, const char* built_in) {
    const char* value = std::getenv(variable);
    return std::string(value && *value ? value : built_in);
  };
  std::string companion = companion_origin(companion_base()).value_or(fmt::format("https://{}", OSTREL_COMPANION_HOST));
  std::string preview = companion_origin(preview_base()).value_or(fmt::format("https://{}", OSTREL_PREVIEW_HOST));
  return {companion, setting("OSTRELAI_PACKAGE_BUCKET_HOST", OSTREL_PACKAGE_BUCKET_HOST),
          setting("OSTRELAI_OBJECT_STORAGE_DOMAIN", OSTREL_OBJECT_STORAGE_DOMAIN), preview};
}

shell::WindowOptions main_window() {
  shell::WindowOptions w;
  w.label = "main";
  w.title = std::string(window_title());
  w.url = "/index.html";
  w.width = 1380;
  w.height = 800;
  w.min_width = 998;
  w.min_height = 640;
  w.center = true;
  w.resizable = true;
  // The page draws its own title bar with the drag area and the three buttons.
  w.decorations = false;
  w.visible = true;
  w.focus = true;
  w.file_drop = true;
  // The two questions that decide whether it opens on first run or on the sign-in.
  w.early_calls = {"get_first_run_state", "firstrun_status"};
  return w;
}

// The page shows text and pictures that others wrote; whatever slips into it must not
// run script or reach anything the page itself does not need.
std::string content_security_policy(const DeploymentHosts& hosts) {
  std::string media = fmt::format("'self' data: blob: asset: {} https://{} https://*.{}", hosts.companion,
                                  hosts.package_bucket, hosts.object_storage);
  // Example pictures come from one more origin; only pictures, never scripts or requests.
  std::string images = hosts.preview.empty() ? media : fmt::format("{} {}", media, hosts.preview);
  // The live-sync socket of the same origin: https pairs with wss, loopback http with ws.
  auto companion = core::parse_url(hosts.companion);
  std::string socket =
      companion ? fmt::format(" {}://{}", companion->scheme == "https" ? "wss" : "ws", core::url_authority(*companion))
                : std::string();
  return fmt::format(
      "default-src 'self'; script-src 'self'; object-src 'none'; base-uri 'self'; "
      "style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src {3}; media-src {0}; "
      "connect-src 'self' asset: {1}{2}",
      media, hosts.companion, socket, images);
}

}  // namespace ostrel::manifest
