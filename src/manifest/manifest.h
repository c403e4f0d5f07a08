#pragma once
// The application's identity, its one window and its security settings, compiled in.
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace ostrel::manifest {

// The application's own version text ("2.0.3"); the one source every part of the
// program shows (get_app_version, the first-start marker, the shell's app facts).
std::string_view app_version();
std::string_view product_name();     // "ostrelAI"
std::string_view main_executable();  // "ostrelai"
std::string_view identifier();       // "com.quennet.ostrelai"
std::string_view window_title();     // "OstrelAI"

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
};
// "major.minor.patch[-pre][+build]"; nullopt when malformed.
std::optional<SemanticVersion> parse_version(std::string_view text);

struct PackageIdentity {
  std::string name;             // "ostrelAI", the product name
  SemanticVersion version;      // 2.0.3
  std::string authors;          // the maker: company name and contact address
  std::string description;      // "OstrelAI 桌面客户端 —— 本地 AI 智能体工作台"
  std::string package_program;  // "ostrelai", the main program's package name
};
PackageIdentity package_identity();

// Where a development build loads the page from ("http://127.0.0.1:1422/", Vite's server);
// nullopt in every other build, which only ever shows the embedded page.
std::optional<std::string> development_url();

// The companion service's base address for the whole program: PINDLE_API when set and
// not empty, exactly as set, else the built-in public HTTPS origin. Each caller applies
// its own rule for trailing slashes.
std::string companion_base();
// The origin ("scheme://host[:port]") of a companion base. Plain http only for a
// loopback host (127.0.0.1, localhost, [::1]); nullopt for anything else.
std::optional<std::string> companion_origin(std::string_view base);

// Where the example pictures of templates and styles live: OSTRELAI_PREVIEW_BASE when it
// has an acceptable origin (see companion_origin), without trailing slashes, else the
// built-in HTTPS preview host.
std::string preview_base();

// Deployment settings: where the page's HTTP facility may reach.
struct DeploymentHosts {
  std::string companion;       // the companion service's origin, "https://host" or a loopback "http://127.0.0.1:N"
  std::string package_bucket;  // the install-package bucket host (HTTPS)
  std::string object_storage;  // the object-storage provider's domain ("*.<domain>", HTTPS)
  std::string preview;         // the origin of preview_base(); pictures only
};
// The companion origin of companion_base() (the built-in one when that base has no
// acceptable origin); the preview origin of preview_base(); the other two built in,
// overridable by OSTRELAI_PACKAGE_BUCKET_HOST and OSTRELAI_OBJECT_STORAGE_DOMAIN.
DeploymentHosts deployment_hosts();

shell::WindowOptions main_window();
// The page's content-security policy for the app scheme.
std::string content_security_policy(const DeploymentHosts& hosts);
// The resolved command access table with its URL scopes.
shell::AccessAuthority access_authority(const DeploymentHosts& hosts);

// The shell's application context: identity, window, security, access, assets.
shell::Context build_app_context(shell::EmbeddedAssetSet assets);
// The page files embedded in the program.
shell::EmbeddedAssetSet embedded_assets();

}  // namespace ostrel::manifest
