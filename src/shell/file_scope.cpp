#include "shell/file_scope.h"

#include <fmt/format.h>
#include <glib.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>

#include "core/paths.h"
#include "core/text.h"

namespace ostrel::shell {

namespace fs = std::filesystem;

namespace {

bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace

fs::path resolve_for_access(const fs::path& path) {
  if (holds_nul(path)) return path;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path.lexically_normal();
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return resolved;
}

void PathScope::allow_dir(const fs::path& dir, bool recursive) {
  auto canonical = resolve_for_access(dir);
  std::lock_guard lock(mutex_);
  dirs_.push_back({std::move(canonical), recursive});
}

void PathScope::allow_file(const fs::path& file) {
  auto canonical = resolve_for_access(file);
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(canonical));
}

void PathScope::set_material_root(std::optional<fs::path> root) {
  if (root) root = resolve_for_access(*root);
  std::lock_guard lock(mutex_);
  material_root_ = std::move(root);
}

void PathScope::refuse_dir(const fs::path& dir) {
  auto canonical = resolve_for_access(dir);
  std::lock_guard lock(mutex_);
  refused_.push_back(std::move(canonical));
}

void PathScope::clear() {
  std::lock_guard lock(mutex_);
  dirs_.clear();
  files_.clear();
  refused_.clear();
  material_root_.reset();
}

void PathScope::open_hidden_below_root(std::vector<OpenHidden> places) {
  for (auto& place : places) place.base = place.base.lexically_normal();
  std::lock_guard lock(mutex_);
  open_hidden_ = std::move(places);
}

namespace {

bool is_hidden(const fs::path& part) {
  const std::string& name = part.native();
  return name.starts_with('.') && name != "." && name != "..";
}

// A hidden component below `root` (the work folder, .git, .env, a .pending of the user's
// own …) that none of the open places names. At most one open place on the way: nothing
// hidden is reached inside one.
bool hidden_below(const fs::path& canonical, const fs::path& root, const std::vector<PathScope::OpenHidden>& open) {
  const fs::path rel = canonical.lexically_relative(root);
  fs::path before;
  bool passed_open = false;
  for (const fs::path& part : rel) {
    if (is_hidden(part)) {
      const bool opens = !passed_open && std::any_of(open.begin(), open.end(), [&](const PathScope::OpenHidden& o) {
        if (part.native() != o.name) return false;
        if (before == o.base) return true;
        if (!o.any_depth) return false;
        const fs::path below = before.lexically_relative(o.base);
        return !below.empty() && *below.begin() != "..";
      });
      if (!opens) return true;
      passed_open = true;
    }
    before /= part;
  }
  return false;
}

}  // namespace

bool PathScope::refused_locked(const fs::path& canonical) const {
  return std::any_of(refused_.begin(), refused_.end(),
                     [&](const fs::path& r) { return core::lies_under(canonical, r); });
}

bool PathScope::refuses(const fs::path& path) const {
  auto canonical = resolve_for_access(path);
  std::lock_guard lock(mutex_);
  return refused_locked(canonical);
}

std::vector<fs::path> PathScope::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

bool PathScope::allows(const fs::path& path) const {
  if (path.empty() || !path.is_absolute() || holds_nul(path)) return false;
  auto canonical = resolve_for_access(path);
  std::lock_guard lock(mutex_);
  if (refused_locked(canonical)) return false;
  if (std::any_of(files_.begin(), files_.end(), [&](const fs::path& f) { return f == canonical; })) return true;
  if (material_root_ && core::lies_under(canonical, *material_root_))
    return !hidden_below(canonical, *material_root_, open_hidden_);
  return std::any_of(dirs_.begin(), dirs_.end(), [&](const Dir& d) {
    if (d.recursive) return core::lies_under(canonical, d.path);
    return canonical.parent_path() == d.path;
  });
}

PathScope& asset_scope() {
  static PathScope scope;
  return scope;
}

PathScope& page_file_scope() {
  static PathScope scope;
  return scope;
}

std::vector<std::optional<std::uint64_t>> admit_dropped(const std::vector<std::string>& paths) {
  std::vector<std::optional<std::uint64_t>> sizes;
  sizes.reserve(paths.size());
  for (const auto& path : paths) {
    page_file_scope().allow_file(path);
    std::error_code ec;
    auto resolved = resolve_for_access(path);
    if (fs::is_regular_file(resolved, ec) && !ec) {
      auto size = fs::file_size(resolved, ec);
      sizes.push_back(ec ? std::nullopt : std::optional<std::uint64_t>(size));
    } else {
      sizes.push_back(std::nullopt);
    }
  }
  return sizes;
}

void keep_page_out_of(const fs::path& dir) {
  asset_scope().refuse_dir(dir);
  page_file_scope().refuse_dir(dir);
}

std::optional<std::string> nul_refusal(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return std::nullopt;
  return std::string("路径或名字里有空字符（\\0），不能用");
}

std::optional<std::string> reveal_refusal(std::string_view path) {
  if (auto nul = nul_refusal(path)) return nul;
  fs::path p{std::string(path)};
  std::error_code ec;
  if (!p.is_absolute() || !page_file_scope().allows(p) || !fs::exists(p, ec))
    return fmt::format("Path does not exist: {}", path);
  return std::nullopt;
}

namespace {

std::mutex g_choices_mutex;
std::vector<fs::path> g_picked_folders;
std::vector<fs::path> g_save_targets;

}  // namespace

void note_picked_folder(const fs::path& folder) {
  if (holds_nul(folder) || !folder.is_absolute()) return;
  auto canonical = resolve_for_access(folder);
  std::lock_guard lock(g_choices_mutex);
  g_picked_folders.push_back(std::move(canonical));
}

bool folder_was_picked(const fs::path& folder) {
  std::lock_guard lock(g_choices_mutex);
  return std::any_of(g_picked_folders.begin(), g_picked_folders.end(),
                     [&](const fs::path& p) { return core::same_components(p, folder); });
}

namespace {

// The hidden or private folder of home that `path` lies in, as given or where its links lead.
std::optional<fs::path> hidden_home_folder_of(const fs::path& path) {
  auto home = core::home_dir();
  if (!home || home->empty()) return std::nullopt;
  if (auto inside = core::private_home_folder_of(path.lexically_normal(), *home)) return inside;
  return core::private_home_folder_of(resolve_for_access(path), *home);
}

// A hidden folder as the user knows it: "~/.ssh", not the whole path to home.
std::string shown_from_home(const fs::path& folder) {
  auto home = core::home_dir();
  if (home && !home->empty()) {
    for (const fs::path& h : {home->lexically_normal(), resolve_for_access(*home)}) {
      fs::path rel = folder.lexically_relative(h);
      if (!rel.empty() && *rel.begin() != "..") return "~/" + core::display_path(rel);
    }
  }
  return core::display_path(folder);
}

}  // namespace

bool desktop_launcher_name(const fs::path& name) {
  // Trailing dots, spaces and control characters are dropped from the name by some file
  // managers and tools, and leave a launcher a user still takes for one.
  // The no-break and ideographic spaces read as a plain one there too, and a trailing
  // ellipsis as a name the list clipped.
  std::string text = core::ascii_lower(name.string());
  while (!text.empty()) {
    if (text.ends_with("\u00a0") || text.ends_with("\u3000")) {
      text.erase(text.size() - (text.ends_with("\u00a0") ? 2 : 3));
      continue;
    }
    // An ellipsis after it reads as the name clipped to fit: "r10.desktop…".
    if (text.ends_with("\u2026")) {
      text.erase(text.size() - 3);
      continue;
    }
    const auto c = static_cast<unsigned char>(text.back());
    if (c != '.' && c != ' ' && c >= 0x20 && c != 0x7f) break;
    text.pop_back();
  }
  return text.ends_with(".desktop");
}

std::optional<std::string> pick_refusal(const fs::path& picked, bool directory) {
  if (auto nul = nul_refusal(picked.native())) return nul;
  if (auto inside = hidden_home_folder_of(picked))
    return fmt::format("不能选隐藏目录或私密目录里的{}（{}）：{}", directory ? "文件夹" : "文件",
                       shown_from_home(*inside), picked.string());
  if (!directory &&
      (desktop_launcher_name(picked.filename()) || desktop_launcher_name(resolve_for_access(picked).filename())))
    return fmt::format("不能选桌面启动器（.desktop 文件）：{}", picked.string());
  return std::nullopt;
}

namespace {

using Kind = DialogPurpose::Kind;
constexpr DialogPurpose kPurposes[] = {
    {"chat_export", "导出聊天记录", Kind::Save, "desktop"},
    {"material_root", "选素材目录", Kind::OpenFolder, "material_root"},
    {"reference_image", "选一张参考图", Kind::OpenFile, "pictures", true},
    {"product_image", "选一张商品图", Kind::OpenFile, "pictures", true},
};

std::mutex g_starts_mutex;
std::vector<std::pair<std::string, fs::path>> g_last_chosen;
std::optional<fs::path> g_offered_material;
std::optional<fs::path> g_material_root;

}  // namespace

const DialogPurpose* dialog_purpose(std::string_view name) {
  for (const DialogPurpose& p : kPurposes)
    if (p.name == name) return &p;
  return nullptr;
}

std::expected<fs::path, std::string> dialog_start_for(const DialogPurpose& purpose,
                                                      std::optional<std::string_view> start,
                                                      const DialogPlaces& places) {
  auto place = [&](std::string_view name) -> std::optional<fs::path> {
    if (name == "desktop") return places.desktop;
    if (name == "documents") return places.documents;
    if (name == "downloads") return places.downloads;
    if (name == "pictures") return places.pictures;
    std::lock_guard lock(g_starts_mutex);
    if (name == "material_root") return g_material_root.value_or(g_offered_material.value_or(fs::path()));
    if (name == "last") {
      for (const auto& [p, folder] : g_last_chosen)
        if (p == purpose.name) return folder;
      return fs::path();
    }
    return std::nullopt;
  };
  auto usable = [](const fs::path& folder) {
    std::error_code ec;
    return !folder.empty() && folder.is_absolute() && fs::is_directory(folder, ec) && !hidden_home_folder_of(folder) &&
           !page_file_scope().refuses(folder);
  };
  std::vector<fs::path> tries;
  if (start) {
    auto asked = place(*start);
    if (!asked) return std::unexpected(fmt::format("对话框不能从这里打开：{}", *start));
    tries.push_back(std::move(*asked));
  } else if (auto last = place("last")) {
    tries.push_back(std::move(*last));
  }
  if (auto own = place(purpose.start)) tries.push_back(std::move(*own));
  for (const fs::path& folder : tries)
    if (usable(folder)) return folder;
  return places.home;
}

void note_dialog_choice(std::string_view purpose, const fs::path& folder) {
  std::lock_guard lock(g_starts_mutex);
  for (auto& [p, f] : g_last_chosen) {
    if (p == purpose) {
      f = folder;
      return;
    }
  }
  g_last_chosen.emplace_back(std::string(purpose), folder);
}

void offer_material_start(const fs::path& folder) {
  std::lock_guard lock(g_starts_mutex);
  g_offered_material = folder;
}

namespace {

// Unicode's confusables data, and the compatibility folding its identifiers are put through
// first (which takes the fullwidth '／' to '/'), opened once; the checker is read-only from
// here on, which ICU allows from any thread. Null when ICU's data did not open.
struct ConfusablesData {
  USpoofChecker* checker = nullptr;
  const UNormalizer2* nfkc = nullptr;
};

const ConfusablesData& confusables_data() {
  static const ConfusablesData data = [] {
    UErrorCode status = U_ZERO_ERROR;
    ConfusablesData d{uspoof_open(&status), unorm2_getNFKCInstance(&status)};
    if (U_FAILURE(status)) {
      if (d.checker != nullptr) uspoof_close(d.checker);
      d = {};
    }
    return d;
  }();
  return data;
}

// Whether `c` reads as nothing but folder separators or dots: its skeleton in the confusables
// data, once folded, is made only of '/', '\\' and '.' ("∕", "⫽", "․", "．", "…"). A skeleton
// that merely holds one is a sign of its own ('%' is "º/₀" there). A letter or a
// decimal digit is a name's own however it looks (ノ and the Arabic-Indic zero are "/" and ".").
// The plain '.' is itself. Should ICU's data not open (it is built into its library), only
// ASCII other than the backslash passes.
bool reads_as_separator_or_dot(UChar32 c) {
  if (c == '.') return false;
  const ConfusablesData& data = confusables_data();
  if (data.checker == nullptr) return c >= 0x80 || c == '\\';
  UChar one[U16_MAX_LENGTH];
  int32_t one_length = 0;
  U16_APPEND_UNSAFE(one, one_length, c);
  UErrorCode status = U_ZERO_ERROR;
  std::array<UChar, 64> folded{};
  const int32_t folded_length =
      unorm2_normalize(data.nfkc, one, one_length, folded.data(), static_cast<int32_t>(folded.size()), &status);
  if (U_FAILURE(status) || folded_length == 0) return true;
  UChar32 first = 0;
  int32_t after_first = 0;
  U16_NEXT(folded.data(), after_first, folded_length, first);
  constexpr uint32_t kOwnLetters = U_GC_LU_MASK | U_GC_LL_MASK | U_GC_LT_MASK | U_GC_LO_MASK | U_GC_ND_MASK;
  if (after_first == folded_length && (U_GET_GC_MASK(first) & kOwnLetters) != 0) return false;
  std::array<UChar, 512> skeleton{};
  const int32_t skeleton_length = uspoof_getSkeleton(data.checker, 0, folded.data(), folded_length, skeleton.data(),
                                                     static_cast<int32_t>(skeleton.size()), &status);
  if (U_FAILURE(status)) return true;
  if (skeleton_length == 0) return false;
  return std::all_of(skeleton.begin(), skeleton.begin() + skeleton_length,
                     [](UChar u) { return u == '/' || u == '\\' || u == '.'; });
}

// A character that makes a name read as something it is not: one that changes what is shown
// (bidirectional controls reverse "r8-\u202etxt.sh" into "r8-hs.txt", controls, line breaks),
// one that shows nothing ("r9.desktop" and a Hangul filler read as a launcher), or one that
// passes for a folder's separator or a dot.
bool misleading_in_name(UChar32 c) {
  constexpr uint32_t kHidden = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_CS_MASK;
  if ((U_GET_GC_MASK(c) & kHidden) != 0) return true;
  // Blanks and a sign that read as what they are: the no-break and ideographic spaces as a
  // space (Chinese and typeset names hold them), the ellipsis as three dots, not one.
  if (c == 0x00A0 || c == 0x3000 || c == 0x2026) return false;
  // Default-ignorable characters (joiners, variation selectors, the Hangul fillers) are drawn
  // as nothing; white space other than the plain space (every Zs among it) as a blank.
  if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0) return true;
  if (c != ' ' && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0) return true;
  // Symbols whose glyph is an empty cell, which no Unicode property tells: the blank Braille
  // pattern and the null notehead.
  if (c == 0x2800 || c == 0x1D159) return true;
  // The object replacement character stands for an embedded object and draws no ink.
  if (c == 0xFFFC) return true;
  // A mark of no script of its own drawn through the character before it: a solidus overlay
  // (U+0338, U+20EB) makes that character pass for a slash.
  constexpr uint8_t kOverlayClass = 1;
  if (u_getCombiningClass(c) == kOverlayClass && uscript_hasScript(c, USCRIPT_INHERITED) != 0) return true;
  // The confusables data takes the rising box diagonal for '/' but not the falling one for '\\'.
  if (c == 0x2572) return true;
  return reads_as_separator_or_dot(c);
}

// The emoji presentation selector shows as nothing of its own; right after a character it
// turns into an emoji ("❤️", "☀️") it is how such a character is written, and shows. A keycap
// base (a digit, '#', '*') takes it only inside its keycap sequence.
bool emoji_selector_shown(UChar32 before, UChar32 after) {
  if (u_hasBinaryProperty(before, UCHAR_EMOJI) == 0) return false;
  return before >= 0x80 || after == 0x20E3;
}

// An emoji of its own, drawn as a picture: not a digit, '#' or '*', which are emoji only in
// a keycap. Skin tones count, as the pictures they end.
bool picture_emoji(UChar32 c) { return c >= 0x80 && u_hasBinaryProperty(c, UCHAR_EMOJI) != 0; }

}  // namespace

std::optional<std::string> suggested_save_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || nul_refusal(name)) return std::nullopt;
  if (name.find('/') != std::string_view::npos || name.front() == '.') return std::nullopt;
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return std::nullopt;
  const char* const end = name.data() + name.size();
  UChar32 before = 0;
  bool after_emoji = false;  // what is drawn last is an emoji (its selector included)
  for (const char* p = name.data(); p < end; p = g_utf8_next_char(p)) {
    const auto c = static_cast<UChar32>(g_utf8_get_char(p));
    const char* next = g_utf8_next_char(p);
    const UChar32 after = next < end ? static_cast<UChar32>(g_utf8_get_char(next)) : 0;
    bool shown = false;
    if (c == 0xFE0F)
      shown = emoji_selector_shown(before, after);
    else if (c == 0x200D)
      // The zero-width joiner between two emoji joins them into one ("👨‍👩‍👧", "❤️‍🔥") and
      // shows as that emoji; anywhere else it shows nothing.
      shown = after_emoji && picture_emoji(after);
    else
      shown = !misleading_in_name(c);
    if (!shown) return std::nullopt;
    after_emoji = c == 0xFE0F ? after_emoji : picture_emoji(c);
    before = c;
  }
  if (desktop_launcher_name(fs::path(std::string(name)))) return std::nullopt;
  return std::string(name);
}

std::expected<void, std::string> admit_save_target(const fs::path& file) {
  if (auto nul = nul_refusal(file.native())) return std::unexpected(*nul);
  if (!file.is_absolute() || !file.has_filename())
    return std::unexpected(fmt::format("不是一个文件的位置：{}", file.string()));
  if (page_file_scope().refuses(file) || asset_scope().refuses(file))
    return std::unexpected(fmt::format("不能存到程序自己的目录里：{}", file.string()));
  if (auto inside = hidden_home_folder_of(file))
    return std::unexpected(
        fmt::format("不能存到隐藏目录或私密目录里（{}）：{}", shown_from_home(*inside), file.string()));
  auto resolved = resolve_for_access(file);
  if (desktop_launcher_name(file.filename()) || desktop_launcher_name(resolved.filename()))
    return std::unexpected(fmt::format("不能存成桌面启动器（.desktop 文件）：{}", file.string()));
  std::lock_guard lock(g_choices_mutex);
  g_save_targets.push_back(std::move(resolved));
  return {};
}

bool save_target_admitted(const fs::path& resolved) {
  std::lock_guard lock(g_choices_mutex);
  return std::any_of(g_save_targets.begin(), g_save_targets.end(), [&](const fs::path& p) { return p == resolved; });
}

void forget_dialog_choices() {
  {
    std::lock_guard lock(g_choices_mutex);
    g_picked_folders.clear();
    g_save_targets.clear();
  }
  std::lock_guard lock(g_starts_mutex);
  g_last_chosen.clear();
  g_offered_material.reset();
}

void set_page_material_root(std::optional<fs::path> root) {
  {
    std::lock_guard lock(g_starts_mutex);
    g_material_root = root;
  }
  asset_scope().set_material_root(root);
  page_file_scope().set_material_root(std::move(root));
}

}  // namespace ostrel::shell
