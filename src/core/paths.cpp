/*
 * Finds the home, data and application folders, compares paths by component and decides which
 * folders of a home count as private. Paths appear in two forms: absolute_normal works on the text
 * and the working folder, while canonical_lenient also follows links on disk, and is_within builds
 * on the latter. file_mutex keeps a process-wide table of locks keyed by the first form.
 * Environment variables are read anew at each call.
 */
#include "core/paths.h"
#include "core/app_folder.h"
#include "core/text.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace ostrel::core {

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; 16384 bytes serve then. A record too big for the
  // buffer makes getpwuid_r fail, which ends as no home.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

fs::path data_root() {
  auto home = home_dir();
  return home ? *home / ".ostrelai" : fs::path(".ostrelai");
}

fs::path app_folder(const fs::path& data_root) {
  const char* app = std::getenv("OSTREL_APP_DIR");
  if (app != nullptr && *app != '\0') return fs::path(app);
  return data_root;
}

namespace {
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : p) {
    std::string s = part.string();
    // A trailing separator yields an empty last part: "a/b/" iterates as "a", "b", "".
    if (s.empty() || (s == "." && !first)) continue;
    if (s == "." && first) {
      first = false;
      continue;
    }
    first = false;
    out.push_back(s);
  }
  return out;
}
}  // namespace

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // The working folder may be unreadable; the path is then normalised as given and can stay
  // relative.
  if (ec) abs = p;
  return abs.lexically_normal();
}

fs::path canonical_lenient(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(absolute_normal(p), ec);
  if (ec) return absolute_normal(p);
  return c;
}

bool is_within(const fs::path& p, const fs::path& root) {
  return lies_under(canonical_lenient(p), canonical_lenient(root));
}

bool lies_under(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  // Whole components are compared, so /a/bc does not lie under /a/b although its text begins with
  // it.
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

std::mutex& file_mutex(const fs::path& file) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  // The key is text: "x/../f" and "f" share a mutex, while names joined only by a link do not.
  // Entries are never erased, so the returned reference stays valid.
  auto& slot = locks[absolute_normal(file).string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string forbidden_paths_json() {
  std::string out = "[";
  // Nothing is escaped here, so the folder lists must hold no quotes, backslashes or control
  // characters.
  auto add = [&](std::string_view prefix, std::string_view path) {
    if (out.size() > 1) out += ", ";
    out += '"';
    out += prefix;
    out += path;
    out += '"';
  };
  for (std::string_view folder : kForbiddenSystemFolders) add("", folder);
  for (std::string_view folder : kPrivateHomeFolders) add("~/", folder);
  out += "]";
  return out;
}

// Three passes, the first hit wins: listed folders, then the XDG folders and ~/bin, then hidden
// names. The first two follow links through is_within; the last compares text alone, which is why
// `p` has to come in canonical form.
std::optional<fs::path> private_home_folder_of(const fs::path& p, const fs::path& home) {
  fs::path given = absolute_normal(p);
  // Home as written and as resolved: a home that is a link still covers its hidden folders.
  std::vector<fs::path> homes{absolute_normal(home)};
  if (fs::path resolved = canonical_lenient(home); resolved != homes.front()) homes.push_back(resolved);
  // The listed folders first, so the message names them; one may be a link out of home
  // (dotfiles kept elsewhere) and is then private where it leads.
  for (const fs::path& h : homes) {
    for (std::string_view name : kPrivateHomeFolders) {
      fs::path folder = h / fs::path(name);
      if (is_within(given, folder)) return folder;
    }
  }
  // The folders the user's XDG settings name for configuration, data and state hold the
  // same as ~/.config wherever they are, and ~/bin is on the PATH: private too. A setting
  // that names home itself or a folder around it makes nothing private.
  std::vector<fs::path> named;
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    fs::path folder(value);
    if (folder.is_absolute()) named.push_back(absolute_normal(folder));
  }
  for (const fs::path& h : homes) named.push_back(h / "bin");
  for (const fs::path& folder : named) {
    // With home /home/u, a setting of /home or /home/u would otherwise make everything in the home
    // private.
    bool around_home = std::any_of(homes.begin(), homes.end(), [&](const fs::path& h) { return is_within(h, folder); });
    if (!around_home && is_within(given, folder)) return folder;
  }
  for (const fs::path& h : homes) {
    // For home /home/u, the path /home/u/a/.b/.c gives a/.b/.c and returns /home/u/a/.b. Home
    // itself gives ".", which the loop skips.
    fs::path rel = given.lexically_relative(h);
    if (rel.empty() || *rel.begin() == "..") continue;
    fs::path folder = h;
    for (const auto& part : rel) {
      if (part == ".") continue;
      folder /= part;
      if (part.string().starts_with(".")) return folder;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  // For a deleted executable the kernel adds " (deleted)" to the link's text; parent_path drops
  // that together with the file name.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace ostrel::core
