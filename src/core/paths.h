#pragma once
// Where the program keeps its files, and path comparisons that do not touch the disk.
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

namespace fs = std::filesystem;

// HOME when set and not empty, else the user database's home for the real uid.
std::optional<fs::path> home_dir();
// The environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);
// "<home>/.ostrelai", or the relative ".ostrelai" without a home. Creates nothing.
fs::path data_root();

// Component-wise equality: repeated separators, a trailing separator and "." parts
// make no difference; ".." is kept as written.
bool same_components(const fs::path& a, const fs::path& b);
// Lexically normalised absolute form (relative paths against the working folder).
fs::path absolute_normal(const fs::path& p);
// Resolves links of the existing part of `p`; the missing tail is appended as written.
fs::path canonical_lenient(const fs::path& p);
// Whether `p` lies inside `root` (or is it), both taken through canonical_lenient.
bool is_within(const fs::path& p, const fs::path& root);
// The same for paths taken as they are (already resolved): `root`'s components begin `p`'s.
bool lies_under(const fs::path& p, const fs::path& root);

// One mutex per file for the whole process, by the file's absolute normal form, for
// writers that hold a file from load to rename. Never freed.
std::mutex& file_mutex(const fs::path& file);

// Folders of the system that an agent at a controlled level never touches.
inline constexpr std::array<std::string_view, 14> kForbiddenSystemFolders{"/etc",  "/root", "/home", "/usr",  "/bin",
                                                                          "/sbin", "/lib",  "/opt",  "/boot", "/dev",
                                                                          "/proc", "/sys",  "/var",  "/tmp"};
// Folders of the home folder that hold keys, tokens and configuration (relative to home):
// agents at a controlled level never touch them, and the page never gets them, or
// anything inside them, as the material root.
inline constexpr std::array<std::string_view, 5> kPrivateHomeFolders{".ssh", ".gnupg", ".aws", ".config",
                                                                     ".local/share/keyrings"};
// Both lists as one JSON array of strings, the home folders written "~/<name>".
std::string forbidden_paths_json();

// The private folder of `home` that `p` (canonical) is or lies inside: an entry of
// kPrivateHomeFolders (as written and with its links resolved), the folders a set
// XDG_CONFIG_HOME, XDG_DATA_HOME or XDG_STATE_HOME names (wherever they are) and ~/bin, or
// any folder under home whose name starts with "." (then the outermost such folder). None otherwise, and when
// `p` is home itself.
std::optional<fs::path> private_home_folder_of(const fs::path& p, const fs::path& home);

// The folder holding the running executable, when it can be read.
std::optional<fs::path> executable_dir();

}  // namespace ostrel::core
