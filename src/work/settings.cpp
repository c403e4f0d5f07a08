// The work settings file, the material-root checks, the folder tree and the commands
// that choose and open a root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/program_folders.h"
#include "core/text.h"
#include "core/try.h"
#include "shell/file_scope.h"
#include "work/work.h"

namespace ostrel::work {

namespace {

constexpr const char* kTarget = "ostrelai_lib::work";
constexpr const char* kAssetsTarget = "ostrelai_lib::work::assets";
constexpr std::string_view kSuggestedRoot = "~/Videos/Ostrel工作区";

// Pairs the machine-readable fault with the text shown to the user. Callers that only return
// Result<...> pass on the message and drop the fault.
MaterialRootError root_error(RootFault fault, std::string message) { return {fault, std::move(message)}; }

// Every object of the text has each key once; nlohmann keeps the last of a pair silently.
bool has_duplicate_keys(std::string_view text) {
  // One set of seen keys per object still open, innermost last, so the same key in different
  // objects is no repeat. In {"a":{"x":1},"x":2} the inner x goes into the second set, which is
  // popped at the closing brace, and the outer x is new to the first: the answer is false.
  // {"a":{"x":1,"x":2}} gives true.
  std::vector<std::set<std::string>> open;
  bool duplicate = false;
  auto callback = [&](int, core::Json::parse_event_t event, core::Json& parsed) {
    switch (event) {
      case core::Json::parse_event_t::object_start: open.emplace_back(); break;
      case core::Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case core::Json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    // Returning true keeps the parsed value; the callback only watches and filters nothing.
    return true;
  };
  try {
    [[maybe_unused]] auto whole = core::Json::parse(text.begin(), text.end(), callback);
  } catch (...) {
    // Text that does not parse counts as having duplicates, so the caller refuses it either way.
    return true;
  }
  return duplicate;
}

// All or nothing: one field of the wrong type refuses the whole text, and load_work_settings then
// answers empty settings. Keys other than the four read here are ignored, and work_settings_text
// writes only those four, so an unknown key does not survive the next save.
std::optional<WorkSettings> read_settings(std::string_view text) {
  if (!core::is_valid_utf8(text) || !core::json_depth_within(text)) return std::nullopt;
  auto value = core::parse_json(text);
  if (!value || !value->is_object() || has_duplicate_keys(text)) return std::nullopt;
  WorkSettings out;
  auto text_field = [&](const char* key, std::optional<std::string>& slot) {
    auto it = value->find(key);
    // A missing key and an explicit null both leave the slot unset; only a value of another type,
    // such as a number, is an error.
    if (it == value->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    slot = it->get<std::string>();
    return true;
  };
  if (!text_field("materialRoot", out.material_root)) return std::nullopt;
  if (!text_field("materialRootConfirmedAt", out.material_root_confirmed_at)) return std::nullopt;
  if (!text_field("imageModel", out.image_model)) return std::nullopt;
  if (auto it = value->find("version"); it != value->end()) {
    // nlohmann stores a literal without a sign as unsigned, so -1 and 1.0 fail the first test and
    // 4294967296 fails the second. Unlike the text fields, a null version is refused; a missing
    // one stays 0.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu) return std::nullopt;
    out.version = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  return out;
}

fs::path resolved_or_lenient(const fs::path& p) { return core::canonical_lenient(p); }

// Swaps the arguments of is_within so that the checks below read outer folder first.
bool contains(const fs::path& outer, const fs::path& inner) { return core::is_within(inner, outer); }

// Proves write access by creating, filling, closing and removing a small file, since permission
// bits alone say nothing about a read-only mount or a full disk. Callers must have settled that
// the folder is the user's choice, because this writes into it.
std::expected<void, MaterialRootError> probe_writable(const fs::path& root) {
  fs::path probe = root / ".ostrel-write-probe";
  // Exclusive and without following links: a planted link of this name is only removed,
  // never written through.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      core::UniqueFd owned(fd);
      int err = core::write_all_fd(fd, "ostre");
      // A full disk or quota may first show when the file is closed.
      if (auto closed = owned.close(); err == 0 && closed) err = closed.value();
      ::unlink(probe.c_str());
      if (err != 0) break;
      return {};
    }
    // Only a leftover of the same name is worth a second attempt; any other error, such as a
    // missing permission, would just repeat.
    if (errno != EEXIST) break;
    struct stat st{};
    // lstat looks at the entry itself, so a link to a folder counts as a link and is unlinked,
    // while a real directory of this name ends the probe as not writable.
    if (::lstat(probe.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || ::unlink(probe.c_str()) != 0) break;
  }
  return std::unexpected(
      root_error(RootFault::NotWritable, fmt::format("这个目录写不进去：{}", core::display_path(root))));
}

// Guards g_installer, which set_template_installer replaces and ensure_work_tree copies.
std::mutex g_installer_mutex;
TemplateInstaller g_installer;

}  // namespace

WorkSettings load_work_settings() {
  auto text = core::read_file(work_settings_path(), 1 << 20);
  // A file of exactly 1048576 bytes is still read; a larger one is treated like a missing one.
  if (!text || text->size() > (1u << 20)) return {};
  return read_settings(*text).value_or(WorkSettings{});
}

// Unset values are left out rather than written as null, while version is always written. Settings
// with nothing but version 1 give an object with that single key.
std::string work_settings_text(const WorkSettings& s) {
  OrderedJson out = OrderedJson::object();
  if (s.material_root) out["materialRoot"] = *s.material_root;
  if (s.material_root_confirmed_at) out["materialRootConfirmedAt"] = *s.material_root_confirmed_at;
  if (s.image_model) out["imageModel"] = *s.image_model;
  out["version"] = s.version;
  return out.dump(2) + "\n";
}

Result<void> save_work_settings(const WorkSettings& settings) {
  fs::path dir = app_dir_or_default();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("建配置目录失败（{}）：{}", core::display_path(dir), core::os_error_text(ec.value())));
  std::string text;
  // dump throws on a string that is not valid UTF-8. Building the text before any file is touched
  // turns that into an error and leaves the stored settings as they were.
  try {
    text = work_settings_text(settings);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("序列化设置失败：{}", e.what()));
  }
  fs::path target = work_settings_path();
  fs::path temp = target;
  // The temporary file is a sibling of the target, work-settings.json.tmp for work-settings.json,
  // so the final rename stays inside one folder and replaces the old file in one step.
  temp.replace_extension("json.tmp");
  auto written = core::write_file_atomic(
      target, text,
      {.temp_path = temp, .mode = 0600, .fsync = true, .create_parent = false, .remove_temp_on_failure = false});
  if (!written) {
    const auto& e = written.error();
    // A failed rename concerns the target and names it; every other step failed on the temporary
    // file, so the message below names that instead.
    if (e.step == core::AtomicWriteError::Step::Rename) {
      return std::unexpected(
          fmt::format("替换设置失败（{}）：{}", core::display_path(target), core::os_error_text(e.error.value())));
    }
    return std::unexpected(
        fmt::format("写临时设置失败（{}）：{}", core::display_path(temp), core::os_error_text(e.error.value())));
  }
  return {};
}

fs::path expand_home_path(std::string_view text) {
  std::string_view t = core::trim(text);
  auto home = core::home_dir();
  if (home && t == "~") return *home;
  // Only the user's own home is expanded. "~/a" becomes <home>/a, but "~bob/a" stays as typed, as
  // does "~/a" when no home is known; accept_root then refuses both as not absolute.
  if (home && t.starts_with("~/")) return *home / std::string(t.substr(2));
  return fs::path(std::string(t));
}

bool paths_equal(const fs::path& a, const fs::path& b) { return core::same_components(a, b); }

// Checks a root that is already stored, so it neither expands "~" nor asks whether the folder was
// picked, and it writes nothing. accept_root does all of that for a new choice.
std::expected<void, MaterialRootError> validate_material_root(std::string_view text) {
  if (!text.starts_with('/')) {
    return std::unexpected(root_error(RootFault::NotAbsolute, fmt::format("要绝对路径（收到「{}」）", text)));
  }
  struct stat st{};
  std::string path(text);
  // stat follows links, so a link to a directory passes here and a dangling one reads as not
  // found.
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(root_error(RootFault::NotFound, fmt::format("这个目录不存在：{}", text)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(root_error(RootFault::NotDirectory, fmt::format("这是个文件，不是目录：{}", text)));
  }
  // A stored root is checked again against the private folders: a settings file written
  // by hand or by an older version must not hand ~/.ssh to the page or to the work tree.
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(root_error(RootFault::NotFound, fmt::format("这个目录不存在：{}", text)));
  return check_not_private(canonical);
}

// Works in both directions: first the root must not lie inside a program folder or a private home
// folder, then it must not contain any of the folders collected on the way. With home /home/u,
// /home/u/Videos passes both, while /home fails the second because it holds /home/u. Expects a
// resolved path; a link would be judged by its own location.
std::expected<void, MaterialRootError> check_not_private(const fs::path& canonical) {
  std::vector<fs::path> private_folders{resolved_or_lenient(app_dir_or_default())};
  // The program's folders as they are now, and as the page's scope closed them at start.
  std::vector<fs::path> program = core::program_folders();
  for (const fs::path& closed : shell::page_file_scope().refused()) program.push_back(closed);
  for (const fs::path& folder : program) {
    const fs::path resolved = resolved_or_lenient(folder);
    if (contains(resolved, canonical)) {
      return std::unexpected(root_error(
          RootFault::InsideAppFolder,
          fmt::format("不能放在程序配置目录里（{}）—— 素材不该和配置混在一起", core::display_path(canonical))));
    }
    private_folders.push_back(resolved);
  }
  auto home = core::home_dir();
  if (home) {
    // Home goes only on the list of folders a root may not contain. Lying inside home is allowed,
    // apart from the private folders tested next.
    private_folders.push_back(resolved_or_lenient(*home));
    if (auto inside = core::private_home_folder_of(canonical, *home)) {
      return std::unexpected(
          root_error(RootFault::PrivateFolder,
                     fmt::format("不能放在隐藏目录或私密目录里（{}）—— 素材库会交给页面读写，{} 放的是密钥和配置",
                                 core::display_path(canonical), core::display_path(*inside))));
    }
    for (std::string_view name : core::kPrivateHomeFolders)
      private_folders.push_back(resolved_or_lenient(*home / fs::path(name)));
  }
  for (const auto& folder : private_folders) {
    // An empty or relative entry has no place in the tree that could be compared with the absolute
    // root, so it is passed over.
    if (folder.empty() || !folder.is_absolute()) continue;
    if (contains(canonical, folder)) {
      return std::unexpected(
          root_error(RootFault::ContainsPrivateFolder,
                     fmt::format("这个目录包含家目录或程序配置目录，不能当素材库：{}", core::display_path(canonical))));
    }
  }
  return {};
}

// Reads and checks the root anew on each call, so a folder deleted or replaced since the last
// command is noticed. A root of blanks counts as none. The answer is the trimmed stored text, not
// a newly resolved path.
Result<fs::path> require_material_root() {
  WorkSettings settings = load_work_settings();
  std::string root(core::trim(settings.material_root.value_or("")));
  if (root.empty()) return std::unexpected(std::string("还没有设置素材目录"));
  if (auto ok = validate_material_root(root); !ok) return std::unexpected(ok.error().message);
  return fs::path(root);
}

// The stored settings, empty ones as null, before what the status works out from them.
constexpr core::JsonRecord kSettingsStatusJson{
    core::Field{"materialRoot", &WorkSettings::material_root},
    core::Field{"materialRootConfirmedAt", &WorkSettings::material_root_confirmed_at},
    core::Field{"imageModel", &WorkSettings::image_model},
    core::Field{"version", &WorkSettings::version},
};

fs::path suggested_material_root() { return expand_home_path(kSuggestedRoot); }

// Always answers an object: a missing or refused root is reported through rootOk and rootError,
// not as a failure. materialRoot still shows the stored value when the check fails, so the page
// can name the folder that went wrong. Write access is not probed here.
OrderedJson build_work_settings_status() {
  WorkSettings s = load_work_settings();
  OrderedJson out = kSettingsStatusJson.of(s);
  out["suggestedRoot"] = std::string(kSuggestedRoot);
  out["suggestedRootExpanded"] = core::display_path(expand_home_path(kSuggestedRoot));
  std::string root(core::trim(s.material_root.value_or("")));
  if (root.empty()) {
    out["rootOk"] = false;
    out["rootError"] = "还没有选素材目录";
  } else if (auto ok = validate_material_root(root); !ok) {
    out["rootOk"] = false;
    out["rootError"] = ok.error().message;
  } else {
    out["rootOk"] = true;
    out["rootError"] = nullptr;
  }
  return out;
}

// The page may name any folder; only one the user picked in the native folder dialog this
// run becomes the root, or the stored root again as it is. Checked before the write probe,
// so nothing is written into a folder the user did not choose.
static bool was_chosen(const fs::path& path) {
  if (shell::folder_was_picked(path)) return true;
  std::string stored(core::trim(load_work_settings().material_root.value_or("")));
  if (stored.empty()) return false;
  // accept_root asks with the path as typed, with links resolved and in canonical form, so the
  // stored root is compared both as written and resolved.
  return paths_equal(fs::path(stored).lexically_normal(), path) || paths_equal(resolved_or_lenient(stored), path);
}

static MaterialRootError not_picked(const fs::path& shown) {
  return root_error(RootFault::NotPicked, fmt::format("素材目录要在系统的选择文件夹对话框里选（点「选择…」）：{}",
                                                      core::display_path(shown)));
}

// The checks of a newly chosen root, in order; answers its canonical form. The choice is
// checked first, on the path as given (or where its links lead, for a dialog answer that
// runs through one), and a folder not chosen gets one answer whether it exists or not;
// only a chosen one is looked at on disk, and checked again once resolved.
static std::expected<fs::path, MaterialRootError> accept_root(std::string_view input) {
  // Comes before trimming and any file call: C path functions stop at the first NUL and would look
  // at a shorter path than the one given.
  if (auto nul = shell::nul_refusal(input)) return std::unexpected(root_error(RootFault::NotFound, *nul));
  std::string_view trimmed = core::trim(input);
  if (trimmed.empty()) return std::unexpected(root_error(RootFault::NotChosen, "还没有选素材目录"));
  fs::path expanded = expand_home_path(trimmed);
  std::string expanded_text = expanded.string();
  if (expanded_text.empty() || !expanded_text.starts_with('/')) {
    return std::unexpected(root_error(RootFault::NotAbsolute, fmt::format("要绝对路径（收到「{}」）", trimmed)));
  }
  if (paths_equal(expanded, "/")) return std::unexpected(root_error(RootFault::FilesystemRoot, "不能选根目录 /"));
  if (!was_chosen(expanded.lexically_normal()) && !was_chosen(shell::resolve_for_access(expanded)))
    return std::unexpected(not_picked(expanded));
  struct stat st{};
  if (::stat(expanded.c_str(), &st) != 0) {
    return std::unexpected(
        root_error(RootFault::NotFound, fmt::format("这个目录不存在：{}", core::display_path(expanded))));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(
        root_error(RootFault::NotDirectory, fmt::format("这是个文件，不是目录：{}", core::display_path(expanded))));
  }
  std::error_code ec;
  // From here on the checks use the resolved path, because the typed one may run through links or
  // "..".
  fs::path canonical = fs::canonical(expanded, ec);
  if (ec) {
    return std::unexpected(
        root_error(RootFault::NotFound, fmt::format("这个目录不存在：{}", core::display_path(expanded))));
  }
  // Asked a second time because a chosen link may lead to /, which shows only after resolving.
  if (paths_equal(canonical, "/")) return std::unexpected(root_error(RootFault::FilesystemRoot, "不能选根目录 /"));
  // check_not_private would refuse home as well, but as ContainsPrivateFolder; testing it first
  // gives the more exact HomeFolder fault. A home that cannot be resolved skips this test.
  if (auto home = core::home_dir()) {
    fs::path resolved = fs::canonical(*home, ec);
    if (!ec && paths_equal(canonical, resolved)) {
      return std::unexpected(root_error(RootFault::HomeFolder,
                                        fmt::format("不能把整个家目录当素材库：{}", core::display_path(canonical))));
    }
  }
  fs::path app = fs::canonical(app_dir_or_default(), ec);
  // When the app folder does not exist yet, canonical sets ec and this test is skipped. The error
  // code is overwritten by each call, so a failure on home does not carry over.
  if (!ec && core::is_within(canonical, app)) {
    return std::unexpected(root_error(
        RootFault::InsideAppFolder,
        fmt::format("不能放在程序配置目录里（{}）—— 素材不该和配置混在一起", core::display_path(canonical))));
  }
  OSTREL_CHECK(check_not_private(canonical));
  // The folder as it is now: a link swapped in after the pick leads somewhere not chosen.
  if (!was_chosen(canonical)) return std::unexpected(not_picked(expanded));
  // Last on purpose, and on the resolved path: the file is created in the very folder that passed
  // the checks above.
  OSTREL_CHECK(probe_writable(canonical));
  return canonical;
}

Result<OrderedJson> set_material_root(const shell::AppHandle*, std::string_view input) {
  auto accepted = accept_root(input);
  if (!accepted) return std::unexpected(accepted.error().message);
  std::string root_text = core::display_path(*accepted);

  // Loads the current settings before changing them, so that imageModel is kept. The root is
  // stored in its canonical form, not as typed.
  WorkSettings settings = load_work_settings();
  settings.material_root = root_text;
  settings.material_root_confirmed_at = now_iso8601();
  settings.version = 1;
  // Saved before the tree is built, which is why a failure below has to take the root out again.
  OSTREL_CHECK(save_work_settings(settings));

  if (auto tree = ensure_work_tree(root_text); !tree) {
    // Clears the root and its confirmation time, leaving no root set, not the previous one; the
    // other settings stay. The result of this save is dropped so that the caller gets the error of
    // the tree.
    WorkSettings back = load_work_settings();
    back.material_root.reset();
    back.material_root_confirmed_at.reset();
    (void)save_work_settings(back);
    return std::unexpected(fmt::format("目录能写，但建工作区结构失败：{}", tree.error()));
  }
  // The new root is already stored and built, so a failed sync is only logged and the change still
  // counts as done.
  if (auto synced = sync_asset_scope(root_text); !synced) {
    log::warn(kTarget, "asset scope: 换根后同步失败：{}", synced.error());
  }
  return build_work_settings_status();
}

// Builds the tree for the root already stored and leaves the settings alone. It may be run again,
// since existing folders are accepted.
Result<OrderedJson> init_work_root() {
  OSTREL_TRY(root, require_material_root());
  OSTREL_CHECK(ensure_work_tree(*root));
  OrderedJson categories = OrderedJson::array();
  for (const auto& c : asset_categories()) categories.push_back(std::string(c.key));
  OrderedJson out = OrderedJson::object();
  out["materialRoot"] = core::display_path(*root);
  out["categories"] = std::move(categories);
  out["dbPath"] = core::display_path(work_db_path(*root));
  return out;
}

void set_template_installer(TemplateInstaller installer) {
  // Replaces any earlier installer; an empty function switches the step off. It takes effect at
  // the next ensure_work_tree, and trees already built are not revisited.
  std::lock_guard lock(g_installer_mutex);
  g_installer = std::move(installer);
}

Result<void> ensure_work_tree(const fs::path& root) {
  std::vector<fs::path> folders{root / ".ostrel-work"};
  for (const auto& c : asset_categories()) folders.push_back(root / "素材" / std::string(c.folder));
  folders.push_back(root / "项目");
  for (const auto& folder : folders) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // create_directories is content with a folder that already exists, but a file of that name
    // must not pass as one, so it becomes an explicit error.
    if (!ec && !fs::is_directory(folder)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec)
      return std::unexpected(
          fmt::format("建 {} 失败：{}", core::display_path(folder), core::os_error_text(ec.value())));
  }
  OSTREL_TRY(db, open_work_db(root));
  TemplateInstaller installer;
  {
    // Copies the installer under the lock and calls it after release, so a slow install blocks
    // nobody and an installer may itself call set_template_installer.
    std::lock_guard lock(g_installer_mutex);
    installer = g_installer;
  }
  // Templates are an extra: without an installer, or when it fails, the outcome is only logged and
  // the tree counts as built. Folder and database errors above do fail the call.
  if (!installer) {
    log::info(kAssetsTarget, "design templates: 内置模板和风格由设计模板模块安装，它还没有接入，本次跳过");
  } else if (auto installed = installer(*db, root); !installed) {
    log::warn(kAssetsTarget, "design templates: 初始化失败：{}", installed.error());
  }
  return {};
}

}  // namespace ostrel::work
