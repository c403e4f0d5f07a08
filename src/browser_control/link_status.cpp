/*
 * Builds the status record the page shows for the browser link, without starting, stopping or
 * changing a bridge. It reads bridge.json, checks whether the recorded pid exists, and compares
 * the recorded version with the installed extension's. If the pid is gone but its port still
 * accepts connections, the result is a port-conflict record in the error branch. Both kinds of
 * record keep their keys in the order written.
 */
#include "browser_control/link_status.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "browser_control/browser_control.h"
#include "browser_control/chrome_skill.h"
#include "core/fs.h"
#include "core/net.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"

namespace ostrel::browser_control {

namespace fs = std::filesystem;

namespace {

// A missing key, a negative number, a fraction or text gives 0, which the caller treats as
// unknown. Too large a value does too: port 70000 becomes 0, where a plain cast to 16 bits would
// give 4464.
std::uint64_t unsigned_or_zero(const core::Json& object, const char* key, std::uint64_t max) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return 0;
  std::uint64_t v = it->get<std::uint64_t>();
  return v > max ? 0 : v;
}

// A TCP connection to 127.0.0.1:<port> within 200 ms.
bool something_listens(std::uint16_t port) { return core::loopback_port_accepts(port, std::chrono::milliseconds(200)); }

}  // namespace

core::OrderedJson link_port_conflict_json(std::uint16_t port, std::uint32_t pid) {
  core::OrderedJson j;
  j["kind"] = "bridge-port-conflict";
  j["message"] = fmt::format(
      "浏览器桥的端口 {} 被别的进程占用（pid {}）。关掉占用进程，或改用已有的桥；本程序不会另起第二个桥。", port, pid);
  return j;
}

std::expected<core::OrderedJson, core::OrderedJson> extension_link_status_at(const fs::path& data_root,
                                                                             const fs::path& skill_dir) {
  std::string installed_version = installed_extension_version(skill_dir).value_or("0.0.0");
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string version;
  // Stays the answer when there is no usable record, and also when the recorded process is gone
  // and its port is silent.
  std::string state = "stale";

  auto text = core::read_file(data_root / "chrome-bridge" / "bridge.json", 1 << 20);
  auto value = text ? core::parse_json(*text) : std::nullopt;
  if (value && value->is_object()) {
    pid = static_cast<std::uint32_t>(unsigned_or_zero(*value, "pid", std::numeric_limits<std::uint32_t>::max()));
    port = static_cast<std::uint16_t>(unsigned_or_zero(*value, "port", std::numeric_limits<std::uint16_t>::max()));
    version = core::get_string(*value, "version").value_or("");
    // The port is probed only when the pid is 0 or gone, so a live process costs no connection
    // attempt. A live one of another version is still "stale".
    if (pid != 0 && core::exists_following(fmt::format("/proc/{}", pid))) {
      state = version == installed_version ? "already-running" : "stale";
    } else if (port != 0 && something_listens(port)) {
      return std::unexpected(link_port_conflict_json(port, pid));
    }
  }
  bool installed = core::exists_following(skill_dir / "src" / "cli.js") || core::exists_following(skill_dir / "cli.js");
  core::OrderedJson j;
  j["state"] = state;
  j["pid"] = pid;
  j["port"] = port;
  j["version"] = version;
  j["installed"] = installed;
  j["extensionDir"] = core::display_path(skill_dir / "extension");
  return j;
}

std::expected<core::OrderedJson, core::OrderedJson> extension_link_status() {
  return extension_link_status_at(core::data_root(), chrome_skill_dir());
}

}  // namespace ostrel::browser_control
