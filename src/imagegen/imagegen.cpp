/*
 * Holds the local side of image generation: job folders under .pending, the configured models and
 * key, the request checks, and the translation between provider replies and the page's JSON.
 * check_generation_request resolves the target folder, create_generation_job_folder makes a new
 * job folder below such a target, and write_job_record leaves job.json inside. That record and the
 * set of held folders decide what the sweep may remove. A start lock keeps the sweep and new jobs
 * apart. Failures travel as ImageGenFailure, a code for the page with a message for the user.
 */
#include "imagegen/imagegen.h"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/json_fields.h"
#include "core/json_record.h"
#include "core/media_type.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"
#include "core/url.h"

namespace ostrel::imagegen {

namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

constexpr std::string_view kNoKey =
    "还没有配 MiniMax 视频模型，生成图片要用它的 Key。到 设置 → 模型配置 → 视频模型 填写。";

// A member that is a string, trimmed; "" otherwise.
std::string trimmed_string_member(const core::Json& entry, const char* name) {
  if (!entry.is_object()) return {};
  auto it = entry.find(name);
  if (it == entry.end() || !it->is_string()) return {};
  return std::string(core::trim(it->get_ref<const std::string&>()));
}

// The "models" array of video.json, or none.
std::optional<core::Json> video_models(std::string_view text) {
  auto doc = core::parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("models");
  if (it == doc->end() || !it->is_array()) return std::nullopt;
  // doc is local, so the array is moved out instead of copied.
  return std::move(*it);
}

// Models offered for a minimax entry without an imageModels list of its own. They also lend their
// label and hint to a configured id that matches.
struct BuiltinModel {
  std::string_view model, label, hint;
};
constexpr BuiltinModel kBuiltinModels[] = {
    {"MiniMax-H3-Image", "MiniMax-H3-Image（标准）", "质量优先，单张约 14 秒"},
    {"MiniMax-H3-Image-Highspeed", "MiniMax-H3-Image-Highspeed（高速）", "速度优先，细节略简"},
};

}  // namespace

// Everything unknown counts as jpg, including empty data. A RIFF file can hold other things than a
// picture, so the four bytes after its size field, at offsets 8 to 11, must read WEBP; the length
// test before it keeps that substr in range.
std::string_view sniff_image_extension(std::string_view bytes) {
  if (bytes.starts_with(kPngSignature)) return "png";
  if (bytes.starts_with("\xFF\xD8") || bytes.size() < 13) return "jpg";
  if (bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
  return "jpg";
}

// The form is gj-, eight date digits, a dash and four lower-case hex digits: 16 characters, the
// shape is_generation_job_id accepts. Four hex digits give 65536 ids a day, so a clash is possible
// and create_generation_job_folder has to draw again.
std::string new_generation_job_id() {
  std::string uuid = core::uuid_v4();  // the last four hex digits are its last two bytes
  std::string date = core::local_date(std::chrono::system_clock::now());
  std::erase(date, '-');
  return fmt::format("gj-{}-{}", date, core::ascii_lower(uuid.substr(uuid.size() - 4)));
}

// The target and .pending may exist already, but the job folder itself must be new. When a name is
// taken, new_id is asked for another, up to kJobFolderAttempts times in all.
std::expected<JobFolder, ImageGenFailure> create_generation_job_folder(const fs::path& target_dir,
                                                                       const std::function<std::string()>& new_id) {
  auto failed = [](const fs::path& path, const std::error_code& ec) {
    return std::unexpected(ImageGenFailure{
        "local_io", fmt::format("建 {} 失败：{}", core::display_path(path), core::os_error_text(ec.value()))});
  };
  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec) return failed(target_dir, ec);
  fs::path pending = target_dir / ".pending";
  fs::create_directories(pending, ec);
  if (ec) return failed(pending, ec);
  fs::path dir;
  for (int attempt = 0; attempt < kJobFolderAttempts; ++attempt) {
    std::string id = new_id();
    dir = pending / id;
    // The last level exclusively: an id drawn twice must never share another job's files.
    if (::mkdir(dir.c_str(), 0755) == 0) return JobFolder{std::move(id), std::move(dir)};
    // errno is saved before another call can change it. Only a taken name is worth another try; a
    // lack of permission would just fail again.
    int err = errno;
    if (err != EEXIST) return failed(dir, std::error_code(err, std::generic_category()));
  }
  // Reached when each id drawn was taken; the last path tried is the one reported.
  return failed(dir, std::error_code(EEXIST, std::generic_category()));
}

// An id from the page becomes part of a path, and what passes here has no slash or dot, so it
// stays one plain path component. Upper-case hex is refused, as ids are made in lower case. The
// length is tested first, which keeps id[11] and the substr calls in range.
bool is_generation_job_id(std::string_view id) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (id.size() != 16 || !id.starts_with("gj-") || id[11] != '-') return false;
  if (!std::ranges::all_of(id.substr(3, 8), digit)) return false;
  return std::ranges::all_of(id.substr(12), [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); });
}

namespace {

// The starting folder has depth 0, so at most 11 levels are read: that folder and ten below it.
// The search and the sweep share this limit, so they reach equally deep.
constexpr int kSearchDepthLimit = 11;

// Reads the whole listing, looking into .pending on the way, and goes down only afterwards, so a
// job kept at this level is found before any subfolder is opened. A folder that cannot be listed
// counts as one without the job.
std::optional<fs::path> search_job_folder(const fs::path& dir, std::string_view job_id, int depth) {
  if (depth >= kSearchDepthLimit) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> noted;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // The entry's own type: a link to a folder is not searched.
    if (!it->is_directory(type_ec) || type_ec || it->is_symlink(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (name == ".pending") {
      fs::path job = it->path() / std::string(job_id);
      if (fs::is_directory(job, type_ec)) return job;
      continue;
    }
    if (name.starts_with('.')) continue;
    noted.push_back(it->path());
  }
  for (const auto& sub : noted) {
    if (auto found = search_job_folder(sub, job_id, depth + 1)) return found;
  }
  return std::nullopt;
}

ImageGenFailure bad_job_id() { return {"bad_request", "jobId 形状不对"}; }

}  // namespace

// Tries the categories in table order and returns the first match; a category folder that does not
// exist is skipped. The id is joined to paths as given, so check it with is_generation_job_id
// first, as discard_generation_job does.
std::optional<fs::path> find_generation_job_folder(const fs::path& root, std::string_view job_id) {
  for (const auto& category : work::asset_categories()) {
    fs::path folder = root / "素材" / fs::path(std::string(category.folder));
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    if (auto found = search_job_folder(folder, job_id, 0)) return found;
  }
  return std::nullopt;
}

namespace {

// Held job folders by device and inode: the sweep may reach one by another spelling of the root.
std::mutex g_live_jobs_mutex;
// A multiset, so a folder held twice stays held until both holds are released. It is allocated
// once and not destroyed, so threads still running at exit can use it.
std::multiset<std::pair<dev_t, ino_t>>& live_jobs() {
  static auto* jobs = new std::multiset<std::pair<dev_t, ino_t>>;
  return *jobs;
}

// A folder's own type and time, links not followed.
std::optional<struct stat> own_stat(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// False for a link to a folder and for a missing path alike.
bool real_directory(const fs::path& path) {
  auto st = own_stat(path);
  return st && S_ISDIR(st->st_mode);
}

// Removes an entry only if its name is a job id, it is a real folder without job.json, it has not
// changed since the cutoff and nobody holds it. Returns how many folders went away completely; one
// whose removal failed is not counted and is met again by the next sweep.
std::size_t sweep_pending(const fs::path& pending, std::chrono::system_clock::time_point cutoff) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(pending, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path job = it->path();
    if (!is_generation_job_id(job.filename().string())) continue;
    auto st = own_stat(job);
    // Any entry named job.json keeps the folder, even a dangling link, because lstat looks at the
    // entry itself.
    if (!st || !S_ISDIR(st->st_mode) || own_stat(job / "job.json")) continue;
    // A folder's time moves when files are added to or removed from it, so a job still gaining
    // files looks young. The time is taken in whole seconds, and one exactly at the cutoff counts
    // as old.
    if (std::chrono::system_clock::from_time_t(st->st_mtim.tv_sec) > cutoff) continue;
    // The lock is kept until remove_all is done; otherwise hold_job_folder could register the
    // folder between the test and the deletion.
    std::lock_guard lock(g_live_jobs_mutex);
    if (live_jobs().contains({st->st_dev, st->st_ino})) continue;
    std::error_code rec;
    if (fs::remove_all(job, rec) > 0 && !rec) ++count;  // links inside are removed, never followed
  }
  return count;
}

// Walks as search_job_folder does, and skips hidden folders other than .pending. An error while
// listing ends the loop for this folder, but the subfolders noted so far are still swept.
std::size_t sweep_folder(const fs::path& dir, std::chrono::system_clock::time_point cutoff, int depth) {
  if (depth >= kSearchDepthLimit) return 0;
  std::size_t count = 0;
  std::vector<fs::path> subs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (!real_directory(path)) continue;
    if (name == ".pending") {
      count += sweep_pending(path, cutoff);
    } else if (!name.starts_with('.')) {
      subs.push_back(path);
    }
  }
  for (const auto& sub : subs) count += sweep_folder(sub, cutoff, depth + 1);
  return count;
}

}  // namespace

// Registers a job folder so that the sweep passes it by, and returns the key that
// release_job_folder needs. If the folder cannot be examined nothing is registered, and there is
// nothing to release.
std::optional<std::pair<dev_t, ino_t>> hold_job_folder(const fs::path& dir) {
  auto st = own_stat(dir);
  if (!st) return std::nullopt;
  std::pair<dev_t, ino_t> id{st->st_dev, st->st_ino};
  std::lock_guard lock(g_live_jobs_mutex);
  live_jobs().insert(id);
  return id;
}

void release_job_folder(const std::pair<dev_t, ino_t>& id) {
  std::lock_guard lock(g_live_jobs_mutex);
  // Erasing through the iterator drops one hold; erasing by value would drop all holds on the same
  // folder. An id that is not held is ignored.
  if (auto it = live_jobs().find(id); it != live_jobs().end()) live_jobs().erase(it);
}

namespace {
std::shared_mutex& job_start_mutex() {
  static auto* mutex = new std::shared_mutex;
  return *mutex;
}
}  // namespace

// Starting jobs share this lock with one another, while the sweep takes it alone. It covers the
// gap between making a job folder and hold_job_folder, when the folder is on disk but not yet in
// the set of held ones.
std::shared_lock<std::shared_mutex> job_folder_start_lock() { return std::shared_lock(job_start_mutex()); }

// Waits for the start locks in use, then keeps new starts out until the whole sweep is done. With
// an age of one hour, a folder changed 59 minutes ago stays. Returns the number of folders
// removed.
std::size_t sweep_abandoned_generation_jobs(const fs::path& root, std::chrono::milliseconds age) {
  std::unique_lock starting(job_start_mutex());
  const auto cutoff = std::chrono::system_clock::now() - age;
  std::size_t count = 0;
  for (const auto& category : work::asset_categories()) {
    fs::path folder = root / "素材" / fs::path(std::string(category.folder));
    // A category folder that is itself a link is left out, so the sweep does not follow it
    // elsewhere.
    if (real_directory(folder)) count += sweep_folder(folder, cutoff, 0);
  }
  return count;
}

constexpr core::JsonRecord kFailureJson{
    core::Field{"code", &ImageGenFailure::code},
    core::Field{"message", &ImageGenFailure::message},
};

core::OrderedJson failure_json(const ImageGenFailure& failure) { return kFailureJson.of(failure); }

// A job that cannot be found gives removed false and no error, so discarding the same id twice
// succeeds both times. The id is checked before the search joins it to a path.
std::expected<core::OrderedJson, ImageGenFailure> discard_generation_job(std::string_view job_id) {
  auto root = work::require_material_root();
  if (!root) return std::unexpected(ImageGenFailure{"local_io", root.error()});
  if (!is_generation_job_id(job_id)) return std::unexpected(bad_job_id());
  core::OrderedJson out = core::OrderedJson::object();
  out["jobId"] = job_id;
  auto folder = find_generation_job_folder(*root, job_id);
  if (!folder) {
    out["removed"] = false;
    return out;
  }
  std::error_code ec;
  fs::remove_all(*folder, ec);  // removes links, never what they point at
  if (ec) {
    return std::unexpected(ImageGenFailure{
        "local_io", fmt::format("删 {} 失败：{}", core::display_path(*folder), core::os_error_text(ec.value()))});
  }
  out["removed"] = true;
  out["path"] = core::display_path(*folder);
  return out;
}

// Reads video.json at each call, so an edited key counts at once. The first entry whose provider
// matches, case ignored, and whose key is not blank wins; one with a blank key is passed over, so
// a later entry of that provider can serve. A blank provider means minimax. A missing file, broken
// JSON, an empty list and no match all end in the same no_key failure.
std::expected<std::string, ImageGenFailure> image_provider_api_key(const fs::path& app_dir, std::string_view provider) {
  auto fail = [] { return std::unexpected(ImageGenFailure{"no_key", std::string(kNoKey)}); };
  auto text = core::read_file(app_dir / "video.json");
  if (!text) return fail();
  auto models = video_models(*text);
  if (!models || models->empty()) return fail();
  std::string_view wanted = core::trim(provider);
  if (wanted.empty()) wanted = "minimax";
  for (const auto& entry : *models) {
    std::string key = trimmed_string_member(entry, "apiKey");
    if (!key.empty() && core::ascii_iequals(trimmed_string_member(entry, "provider"), wanted)) return key;
  }
  return fail();
}

// Adds a model unless the list has the same provider and id, case ignored, so the first spelling
// wins; blank ids are dropped. The id stays as configured while a builtin supplies the texts:
// minimax-h3-image remains in lower case but gets the label MiniMax-H3-Image（标准）.
void add_image_model(std::vector<ImageModel>& list, std::string_view provider, std::string_view model) {
  std::string_view id = core::trim(model);
  if (id.empty()) return;
  for (const auto& m : list) {
    if (core::ascii_iequals(m.provider, provider) && core::ascii_iequals(m.model, id)) return;
  }
  ImageModel entry{std::string(provider), std::string(id), std::string(id), "配置里指定的模型"};
  if (core::ascii_iequals(provider, "minimax")) {
    for (const auto& builtin : kBuiltinModels) {
      if (core::ascii_iequals(builtin.model, id)) {
        entry.label = builtin.label;
        entry.hint = builtin.hint;
      }
    }
  }
  list.push_back(std::move(entry));
}

// An imageModels array is taken as it stands, so an empty one offers nothing for its entry. Only a
// minimax entry without such an array gets the builtin models; another provider without one adds
// none. Text that does not parse gives an empty list.
std::vector<ImageModel> image_models_from_text(std::string_view text) {
  std::vector<ImageModel> list;
  auto models = video_models(text);
  if (!models) return list;
  for (const auto& entry : *models) {
    if (!entry.is_object()) continue;
    std::string provider = trimmed_string_member(entry, "provider");
    if (provider.empty()) continue;
    auto image_models = entry.find("imageModels");
    if (image_models != entry.end() && image_models->is_array()) {
      for (const auto& item : *image_models) {
        if (item.is_string()) add_image_model(list, provider, item.get_ref<const std::string&>());
      }
    } else if (core::ascii_iequals(provider, "minimax")) {
      for (const auto& builtin : kBuiltinModels) add_image_model(list, provider, builtin.model);
    }
  }
  return list;
}

// An unreadable file is treated as empty text and so leads to an empty list, not to an error.
std::vector<ImageModel> load_image_models() {
  auto text = core::read_file(work::app_dir_or_default() / "video.json");
  return image_models_from_text(text ? *text : std::string());
}

constexpr core::JsonRecord kImageModelJson{
    core::Field{"provider", &ImageModel::provider},
    core::Field{"model", &ImageModel::model},
    core::Field{"label", &ImageModel::label},
    core::Field{"hint", &ImageModel::hint},
};

core::OrderedJson image_models_json(const std::vector<ImageModel>& list) { return kImageModelJson.list_of(list); }

// None or a blank text clears the choice. Any other id must be on the current list, and here case
// counts, unlike in add_image_model: the stored id is exactly one that the page was offered.
std::expected<void, std::string> remember_image_model(const std::optional<std::string>& model) {
  std::string id = model ? std::string(core::trim(*model)) : std::string();
  if (!id.empty()) {
    auto list = load_image_models();
    if (std::ranges::none_of(list, [&](const ImageModel& m) { return m.model == id; })) {
      return std::unexpected(fmt::format("不是可用的图片模型：{}", id));
    }
  }
  // The settings are loaded and saved as a whole, so the ones not touched here keep their values.
  work::WorkSettings settings = work::load_work_settings();
  settings.image_model = id.empty() ? std::nullopt : std::optional<std::string>(id);
  return work::save_work_settings(settings);
}

namespace {

// One code point from `s` at `i` (advanced); invalid bytes come out one by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The leading bits of the first byte give the length: 110 means 2, 1110 means 3, 11110 means 4.
  // Any other byte stands for itself with length 1, so i moves on at each call and the callers'
  // loops end.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is taken byte by byte, which keeps s[i + k] in
  // range.
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each further byte adds six bits. For E3 80 81 the value goes from 3 to 0xC0 to 0x3001, the
  // mark 、.
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

void push_trimmed(std::vector<std::string>& out, std::string_view piece) {
  std::string_view t = core::trim(piece);
  if (!t.empty()) out.emplace_back(t);
}

ImageGenFailure not_json(std::string_view text) {
  return {"bad_response", fmt::format("模型没有按要求回 JSON：{}", reply_excerpt(text))};
}

// Takes a number or a numeric string and limits it to 0 through 1: 85 gives 1 and "0.8" gives 0.8.
// "80%" gives 0, because the whole string has to be a number, and so does a missing value.
double confidence_of(const core::Json* value) {
  double v = 0;
  if (value && value->is_number()) {
    v = value->get<double>();
  } else if (value && value->is_string()) {
    std::string_view t = core::trim(value->get_ref<const std::string&>());
    double parsed = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
    if (ec == std::errc() && end == t.data() + t.size()) v = parsed;
  }
  // NaN needs its own test: comparisons with it are false, so clamp would hand it back unchanged.
  if (std::isnan(v)) return 0;
  return std::clamp(v, 0.0, 1.0);
}

void erase_all(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

// Shortens foreign text for an error message: each run of blanks or line breaks becomes one space,
// blanks at the ends vanish, and at most 200 characters remain. Reading by code point also catches
// spaces that take several bytes.
std::string reply_excerpt(std::string_view text) {
  std::string joined;
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = next_code_point(text, i);
    if (core::is_unicode_space(c)) {
      // A blank is noted only when text came before it, and written only when more text follows.
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined.push_back(' ');
    pending_blank = false;
    joined.append(text.substr(start, i - start));
  }
  return core::cut_chars(joined, 200);
}

// Accepts a single string where an array was asked for and splits it at line breaks, ；, ; and 、.
// So "轻便、防水；耐用" gives three entries, and a limit of 2 keeps the first two. Blank pieces and array
// items that are not strings are dropped before the limit counts; null gives an empty list.
std::vector<std::string> collect_text_list(const core::Json* value, std::size_t limit) {
  std::vector<std::string> out;
  if (value && value->is_array()) {
    for (const auto& item : *value) {
      if (item.is_string()) push_trimmed(out, item.get_ref<const std::string&>());
    }
  } else if (value && value->is_string()) {
    std::string_view text = value->get_ref<const std::string&>();
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
      std::size_t at = i;
      char32_t c = next_code_point(text, i);
      if (c == U'\n' || c == U'；' || c == U';' || c == U'、') {
        // at is the first byte of the separator and i already the byte behind it, so the cut is
        // right for separators of one byte and of three.
        push_trimmed(out, text.substr(start, at - start));
        start = i;
      }
    }
    push_trimmed(out, text.substr(start));
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Reads the model's answer leniently: only a reply without a JSON object fails, while missing or
// mistyped fields fall back to defaults. The failure quotes the reply as received, not the text
// with the fences removed.
std::expected<ImageDescription, ImageGenFailure> parse_describe_reply(std::string_view text) {
  std::string cleaned(text);
  // The fences with a language tag go first; removing the bare ``` before them would leave the tag
  // behind.
  erase_all(cleaned, "```json");
  erase_all(cleaned, "```JSON");
  erase_all(cleaned, "```");
  // Taking the text from the first { to the last } drops remarks around the object. A reply such
  // as "} {" has its last } before its first { and is refused.
  auto open = cleaned.find('{');
  auto close = cleaned.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close <= open) return std::unexpected(not_json(text));
  auto doc = core::parse_json(std::string_view(cleaned).substr(open, close - open + 1));
  if (!doc || !doc->is_object()) return std::unexpected(not_json(text));
  auto field = [&](const char* name) { return core::json_member(*doc, name); };
  ImageDescription d;
  if (auto* subject = field("subject"); subject && subject->is_string()) {
    d.subject = std::string(core::trim(subject->get_ref<const std::string&>()));
  }
  if (d.subject.empty()) d.subject = "（未能识别主体）";
  d.selling_points = collect_text_list(field("selling_points"), 3);
  d.scene_guess = collect_text_list(field("scene_guess"), 2);
  if (auto* printed = field("text_in_image"); printed && printed->is_string()) {
    d.text_in_image = std::string(core::trim(printed->get_ref<const std::string&>()));
  } else if (printed && printed->is_array()) {
    std::vector<std::string> parts;
    for (const auto& item : *printed) {
      if (item.is_string()) push_trimmed(parts, item.get_ref<const std::string&>());
    }
    // The printed texts may come as a list; ["A", "B"] becomes A、B.
    for (std::size_t k = 0; k < parts.size(); ++k) d.text_in_image += (k ? "、" : "") + parts[k];
  }
  d.confidence = confidence_of(field("confidence"));
  return d;
}

// Weighs the HTTP status and the provider's code together: a key problem comes before quota, and a
// known code counts whatever the status, so 500 with code 1008 gives no_quota. A top-level code is
// read only when base_resp has no status_code. An absent code equals none of the strings compared.
ImageGenFailure map_describe_error(int status, std::string_view body) {
  std::optional<std::string> code;
  if (auto doc = core::parse_json(body); doc && doc->is_object()) {
    auto base = doc->find("base_resp");
    if (base != doc->end() && base->is_object() && base->contains("status_code")) {
      code = provider_code_text((*base)["status_code"]);
    } else if (auto top = doc->find("code"); top != doc->end()) {
      code = provider_code_text(*top);
    }
  }
  if (status == 401 || code == "1004" || code == "2049") {
    return {"key_invalid", "视觉接口说密钥无效（401/1004/2049）。到 设置 → 模型配置 检查 MiniMax Key。"};
  }
  if (status == 402 || code == "1008") return {"no_quota", "MiniMax 余额不足，请充值后重试"};
  return {"bad_response", fmt::format("视觉接口返回 HTTP {}：{}", status, reply_excerpt(body))};
}

// Counterpart of map_describe_error for a 2xx reply whose base_resp reports an error;
// describe_image calls it only for codes other than 0.
ImageGenFailure map_describe_base_resp(std::string_view code, std::string_view status_msg) {
  if (code == "1004" || code == "2049") {
    return {"key_invalid", "视觉接口说密钥无效（1004/2049）。到 设置 → 模型配置 检查 MiniMax Key。"};
  }
  if (code == "1008") return {"no_quota", "MiniMax 余额不足，请充值后重试"};
  return {"bad_response", fmt::format("视觉接口返回错误码 {}：{}", code, reply_excerpt(status_msg))};
}

constexpr core::JsonRecord kDescriptionJson{
    core::Field{"subject", &ImageDescription::subject},
    core::Field{"sellingPoints", &ImageDescription::selling_points},
    core::Field{"sceneGuess", &ImageDescription::scene_guess},
    core::Field{"textInImage", &ImageDescription::text_in_image},
    core::Field{"confidence", &ImageDescription::confidence},
};

core::OrderedJson description_json(const ImageDescription& d) { return kDescriptionJson.of(d); }

// Encodes a local picture into the request text itself, so no address for the file is needed. The
// kind and size are tested before anything is read, and the size again on the bytes that were
// read.
std::expected<std::string, ImageGenFailure> reference_data_url(const fs::path& path) {
  auto read_failed = [&](int err) {
    return std::unexpected(ImageGenFailure{
        "local_io", fmt::format("读参考图 {} 失败：{}", core::display_path(path), core::os_error_text(err))});
  };
  // The size is shown in units of 1048576 bytes: 9437184 bytes appear as 9.00 MB.
  auto too_large = [](std::uint64_t bytes) {
    return std::unexpected(ImageGenFailure{
        "image_too_large", fmt::format("参考图 {:.2f} MB，超过 8 MB 上限；换一张尺寸小点的（长边 2048 左右就够）",
                                       static_cast<double>(bytes) / 1048576.0)});
  };
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return read_failed(ec.value());
  if (fs::is_directory(status)) return read_failed(EISDIR);
  // Pipes and devices are refused before the read, which could block on them or find no end.
  if (!fs::is_regular_file(status)) return read_failed(EINVAL);
  std::uint64_t size = fs::file_size(path, ec);
  if (ec) return read_failed(ec.value());
  if (size == 0) return std::unexpected(ImageGenFailure{"local_io", "参考图是空文件，换一张"});
  if (size > kMaxReferenceBytes) return too_large(size);
  // The file may grow between the look and the read: read one byte past the limit.
  auto bytes = core::read_file(path, kMaxReferenceBytes);
  if (!bytes) return read_failed(bytes.error().value());
  // The file may have been emptied after its size was taken.
  if (bytes->empty()) return std::unexpected(ImageGenFailure{"local_io", "参考图是空文件，换一张"});
  if (bytes->size() > kMaxReferenceBytes) return too_large(bytes->size());
  const std::string_view mime = core::picture_type_of(path.extension().string()).value_or("image/jpeg");
  return fmt::format("data:{};base64,{}", mime, core::base64_encode(*bytes));
}

// The parsed host must equal one of the three names as a whole, so a longer host that merely
// begins with one does not pass. Other 127.x addresses do not count either.
bool is_loopback_url(std::string_view url) {
  auto p = core::parse_url(url);
  return p && (p->scheme == "http" || p->scheme == "https") && !p->has_credentials &&
         (p->host == "127.0.0.1" || p->host == "localhost" || p->host == "::1");
}

// https may lead to any host. Plain http needs both loopback_root and a loopback URL, so a local
// server can hand out pictures while http to other hosts stays refused.
bool image_url_allowed(std::string_view url, bool loopback_root) {
  auto p = core::parse_url(url);
  if (!p || p->has_credentials) return false;
  if (p->scheme == "https") return true;
  return p->scheme == "http" && loopback_root && is_loopback_url(url);
}

// Lets callers compare codes as text: the number 1008 and the string "1008" both give 1008. dump
// alone would leave quotes around the string.
std::string provider_code_text(const core::Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

namespace {

constexpr std::string_view kKeyInvalid = "图片密钥无效，请到 设置 → 模型配置 → 视频模型 检查";
constexpr std::string_view kInsufficient = "MiniMax 余额不足，请充值后重试";
constexpr std::string_view kBusy = "MiniMax 正忙，等十几秒再试。";

// Cut to 300 characters before the blank test, so the result has visible text in it: either the
// start of the reply or the fixed note.
std::string detail_of(std::string_view text) {
  std::string_view head = core::first_chars(text, 300);
  if (core::trim(head).empty()) return "（服务端没有返回文字）";
  return std::string(head);
}

// What an error body reveals; each part comes from the first source that supplies it.
struct ErrorParts {
  std::optional<std::string> code;
  std::optional<std::string> message;
};

// Fills only what is still missing, so the order of the calls sets the priority. An empty message
// is passed over to give a later source its chance; a code is taken whatever its value.
void take_parts(ErrorParts& parts, const core::Json& holder, const char* code_key, const char* message_key) {
  if (!holder.is_object()) return;
  if (!parts.code) {
    if (auto it = holder.find(code_key); it != holder.end()) parts.code = provider_code_text(*it);
  }
  if (!parts.message) {
    if (auto it = holder.find(message_key);
        it != holder.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      parts.message = it->get<std::string>();
    }
  }
}

// Asks base_resp first, then error, then the first data item that has an error of its own. The
// code and the message may therefore come from different places.
ErrorParts error_parts(std::string_view body) {
  ErrorParts parts;
  auto doc = core::parse_json(body);
  if (doc && doc->is_object()) {
    if (auto it = doc->find("base_resp"); it != doc->end()) take_parts(parts, *it, "status_code", "status_msg");
    if (auto it = doc->find("error"); it != doc->end()) take_parts(parts, *it, "code", "message");
    if (!parts.message) {
      if (auto data = doc->find("data"); data != doc->end() && data->is_array()) {
        for (const auto& item : *data) {
          if (item.is_object() && item.contains("error")) {
            take_parts(parts, item["error"], "code", "message");
            break;
          }
        }
      }
    }
  }
  if (!parts.code && parts.message) {
    // As a last resort the code is taken from the first pair of brackets in the message: "failed
    // (1027)" gives 1027, while "failed (see docs) (1027)" gives none.
    auto open = parts.message->find('(');
    auto close = open == std::string::npos ? std::string::npos : parts.message->find(')', open);
    // Requires at least one character between the brackets, since all_of is true for an empty text
    // and "()" would become an empty code.
    if (close != std::string::npos && close > open + 1) {
      std::string inner = parts.message->substr(open + 1, close - open - 1);
      if (std::ranges::all_of(inner, [](char c) { return c >= '0' && c <= '9'; })) parts.code = inner;
    }
  }
  return parts;
}

}  // namespace

// The order of the tests decides. 401 comes first, then a provider code of four characters, then
// the status alone. Among the codes, key and quota come before busy: 429 with 1008 means
// insufficient, where waiting would not help. 1027 comes before the refused parameters, so 400
// with 1027 is reported as sensitive.
ImageGenFailure map_generation_error(int status, std::string_view body) {
  ErrorParts parts = error_parts(body);
  std::string detail = detail_of(parts.message ? std::string_view(*parts.message) : body);
  auto fail = [](std::string_view code, std::string message) {
    return ImageGenFailure{std::string(code), std::move(message)};
  };
  auto refused = [&] { return fail("bad_request", fmt::format("这段描述没法生成（接口拒绝了参数）：{}", detail)); };
  auto other = [&] { return fail("bad_request", fmt::format("接口返回 HTTP {}：{}", status, detail)); };
  if (status == 401) return fail("key_invalid", std::string(kKeyInvalid));
  // A code of another length, such as invalid_request, leaves the decision to the HTTP status
  // below.
  if (parts.code && core::char_count(*parts.code) == 4) {
    const std::string& code = *parts.code;
    if (code == "2049" || code == "1004") return fail("key_invalid", std::string(kKeyInvalid));
    if (status == 402 || code == "1008") return fail("insufficient", std::string(kInsufficient));
    if (status == 503 || status == 429) return fail("busy", std::string(kBusy));
    if (code == "1027") return fail("sensitive", fmt::format("这张没过审（平台判定）：{}", detail));
    if (status == 400 || status == 422 || code == "2013" || code == "1026") return refused();
    return other();
  }
  if (status == 400 || status == 422) return refused();
  if (status == 402) return fail("insufficient", std::string(kInsufficient));
  if (status == 429 || status == 503) return fail("busy", std::string(kBusy));
  return other();
}

// Looks for an error that the provider put into base_resp of a reply. Without one, or with
// status_code 0, the whole document is returned. JSON that is not an object passes as well, so the
// caller has to check the shape before reading from it.
std::expected<core::Json, ImageGenFailure> read_generation_success(std::string_view body) {
  auto doc = core::parse_json(body);
  if (!doc)
    return std::unexpected(ImageGenFailure{"bad_request", fmt::format("接口返回的不是 JSON：{}", detail_of(body))});
  if (!doc->is_object()) return *doc;
  auto base = doc->find("base_resp");
  if (base == doc->end() || !base->is_object() || !base->contains("status_code")) return *doc;
  std::string code = provider_code_text((*base)["status_code"]);
  if (code == "0") return *doc;
  auto msg = base->find("status_msg");
  std::string detail = detail_of(msg != base->end() && msg->is_string() ? msg->get_ref<const std::string&>() : "");
  if (code == "2049" || code == "1004")
    return std::unexpected(ImageGenFailure{"key_invalid", std::string(kKeyInvalid)});
  if (code == "1008") return std::unexpected(ImageGenFailure{"insufficient", std::string(kInsufficient)});
  if (code == "1027")
    return std::unexpected(ImageGenFailure{"sensitive", fmt::format("这张没过审（平台判定）：{}", detail)});
  return std::unexpected(ImageGenFailure{"bad_request", fmt::format("接口返回错误码 {}：{}", code, detail)});
}

namespace {

struct AspectSize {
  std::string_view aspect, size;
};
// The longer side of each size is 2048. default_aspect_for returns names from this table, so a row
// it uses must not be removed alone.
constexpr AspectSize kAspects[] = {
    {"1:1", "2048x2048"}, {"3:4", "1536x2048"}, {"4:3", "2048x1536"}, {"16:9", "2048x1152"}, {"9:16", "1152x2048"},
};

ImageGenFailure bad_request(std::string message) { return {"bad_request", std::move(message)}; }

// The result points into text or fallback, so it must not outlive them; check_generation_request
// copies it at once.
std::string_view trimmed_or(const std::optional<std::string>& text, std::string_view fallback) {
  if (!text) return fallback;
  std::string_view t = core::trim(*text);
  return t.empty() ? fallback : t;
}

}  // namespace

// Only an exact name matches. The message is put together from the table, so a new row appears in
// it without further changes.
std::expected<std::string, ImageGenFailure> aspect_to_image_size(std::string_view aspect) {
  for (const auto& row : kAspects) {
    if (row.aspect == aspect) return std::string(row.size);
  }
  std::string names;
  for (const auto& row : kAspects) names += (names.empty() ? "" : " / ") + std::string(row.aspect);
  return std::unexpected(bad_request(fmt::format("不支持的比例「{}」；只能是 {}", aspect, names)));
}

// Any category other than prop and scene gets the upright 3:4, even an unknown one.
std::string_view default_aspect_for(std::string_view category) {
  if (category == "prop") return "1:1";
  if (category == "scene") return "16:9";
  return "3:4";
}

// Turns the page's parameters into a request with each default filled in; the first rule broken
// ends the check. The folder is resolved last, so a bad prompt, count or aspect is refused before
// the material tree is involved.
std::expected<CheckedRequest, ImageGenFailure> check_generation_request(const fs::path& root,
                                                                        const ImageGenParams& params,
                                                                        std::size_t reference_count) {
  if (reference_count > kMaxReferences) {
    return std::unexpected(
        bad_request(fmt::format("最多带 {} 张参考图（人物 + 商品），这次给了 {} 张", kMaxReferences, reference_count)));
  }
  OSTREL_TRY(category, require_generatable_category(params.category));
  CheckedRequest out;
  out.category = *category;
  out.prompt = std::string(core::trim(params.prompt));
  // Counted in characters after trimming, not in bytes: 水杯 has 2 and passes though it takes 6
  // bytes, and a prompt of blanks has 0.
  std::size_t chars = core::char_count(out.prompt);
  if (chars < 2) return std::unexpected(bad_request("写点什么再生成（至少 2 个字）"));
  if (chars > kMaxPromptChars) return std::unexpected(bad_request(fmt::format("提示词最多 {} 字", kMaxPromptChars)));
  // A missing count means 4, but a given 0 is refused, not replaced.
  out.count = params.count.value_or(4);
  if (out.count < 1 || out.count > 4) return std::unexpected(bad_request("张数只能是 1 / 2 / 3 / 4"));
  out.aspect = std::string(trimmed_or(params.aspect, default_aspect_for(params.category)));
  OSTREL_TRY(size, aspect_to_image_size(out.aspect));
  out.size = std::move(*size);
  out.model = std::string(trimmed_or(params.model, "MiniMax-H3-Image"));
  out.provider = std::string(trimmed_or(params.provider, "minimax"));
  // The text needs a name of its own because folder is a view; a view into the temporary from
  // value_or would dangle.
  const std::string raw_folder = params.folder.value_or("");
  // Slashes at either end are cut off next, so /a/b/ and a/b mean the same folder. Joined to a
  // path, a leading slash would replace the part before it.
  std::string_view folder = core::trim(raw_folder);
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  auto resolved = resolve_asset_folder(root, out.category->folder, folder);
  if (!resolved) return std::unexpected(ImageGenFailure{"local_io", resolved.error()});
  out.folder = std::move(resolved->folder);
  out.target_dir = std::move(resolved->dir);
  return out;
}

namespace {

// A measured side of a stored image; null when the image failed or was not measured.
constexpr auto kWidth = [](const GeneratedImage& image) {
  return image.ok ? image.size.width : std::optional<std::uint32_t>();
};
constexpr auto kHeight = [](const GeneratedImage& image) {
  return image.ok ? image.size.height : std::optional<std::uint32_t>();
};

// The answer's image; "error" follows only when there is one.
constexpr core::JsonRecord kAnswerImageJson{
    core::Field{"index", &GeneratedImage::index},
    core::Field{"tmpPath", [](const GeneratedImage& image) { return core::display_path(image.path); }},
    core::Field{"bytes", &GeneratedImage::bytes},
    core::Field{"sha256", &GeneratedImage::sha256},
    core::Field{"width", kWidth},
    core::Field{"height", kHeight},
    core::Field{"ok", &GeneratedImage::ok},
};
constexpr auto kAnswerImagesJson = [](const ImageGenResult& result) {
  core::OrderedJson images = core::OrderedJson::array();
  for (const auto& image : result.images) {
    core::OrderedJson entry = kAnswerImageJson.of(image);
    if (image.error) entry["error"] = *image.error;
    images.push_back(std::move(entry));
  }
  return images;
};
// The answer; "requestId" follows only when the provider gave one.
constexpr core::JsonRecord kAnswerJson{
    core::Field{"jobId", &ImageGenResult::job_id},
    core::Field{"images", kAnswerImagesJson},
    core::Field{"elapsedMs", &ImageGenResult::elapsed_ms},
    core::Field{"partial", &ImageGenResult::partial},
    core::Field{"model", &ImageGenResult::model},
    core::Field{"aspect", &ImageGenResult::aspect},
    core::Field{"size", &ImageGenResult::size},
};

// What job.json records: the request as checked, the result, and when it started.
struct JobRecord {
  // These are references, so a JobRecord must not outlive what it was built from; job_record_json
  // makes one just for the length of the conversion.
  const CheckedRequest& request;
  const ImageGenResult& result;
  std::string_view started_at;
};
// Only the bare name is recorded, so the entry does not depend on where the library lies. An image
// without a path gets no name.
constexpr auto kFileName = [](const GeneratedImage& image) {
  std::string file = image.path.filename().string();
  return file.empty() ? std::optional<std::string>() : std::optional<std::string>(std::move(file));
};
// One image in job.json. Unlike the page's entry it names the file without its folder, and error
// is one of its regular fields.
constexpr core::JsonRecord kCandidateJson{
    core::Field{"bytes", &GeneratedImage::bytes},
    core::Field{"error", &GeneratedImage::error},
    core::Field{"file", kFileName},
    core::Field{"height", kHeight},
    core::Field{"index", &GeneratedImage::index},
    core::Field{"ok", &GeneratedImage::ok},
    core::Field{"sha256", &GeneratedImage::sha256},
    core::Field{"width", kWidth},
};
constexpr auto kCandidatesJson = [](const JobRecord& job) {
  core::Json candidates = core::Json::array();
  for (const auto& image : job.result.images) candidates.push_back(kCandidateJson.of<core::Json>(image));
  return candidates;
};
// Model, aspect and size come from the result, as in the page's answer, so the two agree; prompt,
// folder, count and provider come from the checked request.
constexpr core::JsonRecord kJobRecordJson{
    core::Field{"aspectRatio", [](const JobRecord& job) { return job.result.aspect; }},
    core::Field{"candidates", kCandidatesJson},
    core::Field{"category", [](const JobRecord& job) { return job.request.category->key; }},
    core::Field{"elapsedMs", [](const JobRecord& job) { return job.result.elapsed_ms; }},
    core::Field{"folder", [](const JobRecord& job) { return job.request.folder; }},
    core::Field{"jobId", [](const JobRecord& job) { return job.result.job_id; }},
    core::Field{"model", [](const JobRecord& job) { return job.result.model; }},
    core::Field{"n", [](const JobRecord& job) { return job.request.count; }},
    core::Field{"prompt", [](const JobRecord& job) { return job.request.prompt; }},
    core::Field{"provider", [](const JobRecord& job) { return job.request.provider; }},
    core::Field{"requestId", [](const JobRecord& job) { return job.result.request_id; }},
    core::Field{"size", [](const JobRecord& job) { return job.result.size; }},
    core::Field{"startedAt", &JobRecord::started_at},
};

}  // namespace

core::OrderedJson generation_answer_json(const ImageGenResult& result) {
  core::OrderedJson out = kAnswerJson.of(result);
  if (result.request_id) out["requestId"] = *result.request_id;
  return out;
}

core::Json job_record_json(const CheckedRequest& request, const ImageGenResult& result, std::string_view started_at) {
  return kJobRecordJson.of<core::Json>(JobRecord{request, result, started_at});
}

// The record also shields the job: the sweep passes over a folder that has job.json. If writing
// fails, the folder can be removed once it is old enough and no longer held.
void write_job_record(const fs::path& job_dir, const core::Json& record) {
  // Bytes that are not valid UTF-8 are replaced; with the default handler dump would throw on
  // them.
  std::string text = record.dump(2, ' ', false, core::Json::error_handler_t::replace) + "\n";
  const fs::path path = job_dir / "job.json";
  // O_NOFOLLOW makes the open fail if job.json is a link, so a file elsewhere is not overwritten;
  // O_TRUNC lets a new record replace an earlier one.
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return;
  // A failure is not reported, but a cut record is not left either: keeping reads a
  // missing record as an empty one.
  if (core::write_all_fd(fd.get(), text) != 0 || fd.close()) ::unlink(path.c_str());
}

}  // namespace ostrel::imagegen
