#pragma once
// Where the page may reach the disk. Two lists, both starting empty and granted to at
// run time: the asset scheme's roots (files the page may load as URLs) and the page's
// file scope (what the file commands may read and write: the granted material root and
// the files the user picked in a dialog or dropped this run). The program's own folders
// (keys, tokens, configuration, databases) are closed to both for good, whatever grant
// lies around them. Paths are canonicalised (links resolved) before any check.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::shell {

class PathScope {
 public:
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
  bool allows(const std::filesystem::path& path) const;

 private:
  struct Dir {
    std::filesystem::path path;
    bool recursive;
  };
  mutable std::mutex mutex_;
  std::vector<Dir> dirs_;
  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> refused_;
  std::optional<std::filesystem::path> material_root_;
};

// The path a check is made on and the file is then opened by: absolute, every link of
// the existing part resolved in order (so "link/.." means what the kernel makes of it),
// the missing tail appended. Callers must open this path, not the one they were given.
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

// The material root in both scopes (the page may load it as URLs and read and write it);
// nullopt withdraws it.
void set_page_material_root(std::optional<std::filesystem::path> root);

}  // namespace ostrel::shell
