#pragma once
// Where the page may reach the disk. Two lists, both starting empty and granted to at
// run time: the asset scheme's roots (files the page may load as URLs) and the page's
// file scope (what the file commands may read and write: the granted material root, its
// hidden names excepted, and the files the user picked in a dialog or dropped this run).
// The program's own folders (core/program_folders.h) are closed to both for good,
// whatever grant lies around them. Paths are canonicalised (links resolved) before any
// check. Beside them, what the user chose in a native dialog this run: the folders (a
// material root is accepted only from these) and the save targets (each one new file).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::shell {

class PathScope {
 public:
  // A hidden folder of the program's own below the material root that a scope still
  // reaches: `name` directly in `base` (relative to the root), or, with `any_depth`, in
  // `base` or any folder below it that is not hidden.
  struct OpenHidden {
    std::filesystem::path base;
    std::string name;
    bool any_depth = false;
  };
  PathScope() = default;

  // The hidden folders below the material root this scope reaches (none at first: the file
  // commands never reach one; the asset scheme is given the program's picture folders).
  void open_hidden_below_root(std::vector<OpenHidden> places);

  // A folder, and everything below it when `recursive`; otherwise its direct children.
  void allow_dir(const std::filesystem::path& dir, bool recursive = true);
  void allow_file(const std::filesystem::path& file);
  // The one replaceable entry of the material root (recursive): setting it drops the
  // previous root, so a root left stops being served and one chosen again is served.
  void set_material_root(std::optional<std::filesystem::path> root);
  // A folder and everything below it that no grant reaches: a picked folder around it, a
  // file picked or dropped inside it, the material root.
  void refuse_dir(const std::filesystem::path& dir);
  void clear();
  // Never a path holding a NUL, one in a refused folder, or a hidden name (a component
  // starting with ".") below the material root, save in one of the open hidden folders.
  bool allows(const std::filesystem::path& path) const;
  // Whether the path (resolved here) lies in a refused folder.
  bool refuses(const std::filesystem::path& path) const;
  // The refused folders, resolved.
  std::vector<std::filesystem::path> refused() const;

 private:
  struct Dir {
    std::filesystem::path path;
    bool recursive;
  };
  bool refused_locked(const std::filesystem::path& canonical) const;

  mutable std::mutex mutex_;
  std::vector<OpenHidden> open_hidden_;
  std::vector<Dir> dirs_;
  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> refused_;
  std::optional<std::filesystem::path> material_root_;
};

// The path a check is made on and the file is then opened by: absolute, every link of
// the existing part resolved in order (so "link/.." means what the kernel makes of it),
// the missing tail appended. Callers must open this path, not the one they were given.
// A path holding a NUL is given back as it is, untouched: the system would read only the
// part before it, so no check may be made on that part (allows() refuses it).
std::filesystem::path resolve_for_access(const std::filesystem::path& path);

// The asset scheme's allow list (convertFileSrc URLs).
PathScope& asset_scope();
// The file commands' scope.
PathScope& page_file_scope();
// Files dropped on a window: each joins the page's file scope for the rest of the run.
// Returns each path's size in bytes (of what a link leads to; nullopt when it cannot be
// read or is not a regular file), so the page can refuse large files before any read.
std::vector<std::optional<std::uint64_t>> admit_dropped(const std::vector<std::string>& paths);

// A folder of the program's own, closed to both scopes for the rest of the run.
void keep_page_out_of(const std::filesystem::path& dir);

// The refusal of a path or name the page gave that holds a NUL: the system would take
// only the part before it. None for a path without one.
std::optional<std::string> nul_refusal(std::string_view text);

// Why reveal_item_in_dir does not show `path`, or none when it may: a path outside the
// page's file scope gets the answer of a missing one, so no answer tells what exists there.
std::optional<std::string> reveal_refusal(std::string_view path);

// A folder the native folder dialog returned this run (kept canonical), and whether the
// canonical `folder` is one of them.
void note_picked_folder(const std::filesystem::path& folder);
bool folder_was_picked(const std::filesystem::path& folder);

// A path the native save dialog returned this run: the page may create that one file.
// Refused, with the text the page shows, when it lies in one of the program's folders or a
// hidden folder of home, or names a desktop launcher.
std::expected<void, std::string> admit_save_target(const std::filesystem::path& file);
// Why a file (or, with `directory`, a folder) the open dialog returned is not given to the
// page: it lies in a hidden folder of home, or is a desktop launcher. None when it may be.
std::optional<std::string> pick_refusal(const std::filesystem::path& picked, bool directory);
// What a page may ask a dialog for. It names the purpose; the program gives the title, the
// kind and the filters, so no page stages a dialog of its own words.
struct DialogPurpose {
  enum class Kind { OpenFile, OpenFolder, Save };
  std::string_view name;
  std::string_view title;
  Kind kind;
  std::string_view start;  // where it opens when the page names no start and none was chosen
  bool images = false;     // offers pictures only
};
// The purpose of that name, or null when there is none.
const DialogPurpose* dialog_purpose(std::string_view name);
// The places a dialog may start in, as the user's settings name them (empty when unnamed).
struct DialogPlaces {
  std::filesystem::path home, desktop, documents, downloads, pictures;
};
// Where the dialog for `purpose` opens when the page asks for `start` (or names none): one of
// "desktop", "documents", "downloads", "pictures", "material_root" (the root the user chose,
// else the one the program made at the user's word), or "last" (the folder last chosen for
// that purpose this run). A start that is not an existing folder, or lies in a private
// folder, gives way to the purpose's own, then to home. An unknown start is refused.
std::expected<std::filesystem::path, std::string> dialog_start_for(const DialogPurpose& purpose,
                                                                   std::optional<std::string_view> start,
                                                                   const DialogPlaces& places);
// The folder of what the user chose in a dialog for `purpose`: its "last" start.
void note_dialog_choice(std::string_view purpose, const std::filesystem::path& folder);
// A folder the program made at the user's word (the suggested material root): the
// "material_root" start while no root is set.
void offer_material_start(const std::filesystem::path& folder);
// The file name a save dialog shows for the page's suggestion: a plain name (no folder, no
// hidden name, no launcher, no NUL), in UTF-8, that reads as what it is (no control or format
// character, such as a bidirectional one, nothing that shows as nothing or as a blank other
// than the plain, no-break or ideographic space, and no look-alike of a slash or a dot; an
// emoji's presentation selector right after it stays), else none.
std::optional<std::string> suggested_save_name(std::string_view name);
// A name the desktop runs as a launcher (".desktop", in any case, with any trailing dots,
// spaces, no-break or ideographic spaces, or control characters).
bool desktop_launcher_name(const std::filesystem::path& name);
bool save_target_admitted(const std::filesystem::path& resolved);
// Forgets the picked folders, save targets and dialog starts (tests start afresh).
void forget_dialog_choices();

// The material root in both scopes (the page may load it as URLs and read and write it);
// nullopt withdraws it.
void set_page_material_root(std::optional<std::filesystem::path> root);

}  // namespace ostrel::shell
