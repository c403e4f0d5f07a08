// Posters: the picture behind a poster (generated once and kept in a cache folder, or a
// plain colour), the page's rendered PNG, its exports and its folder. The page draws the
// poster itself; the native side only files bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/json_record.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/try.h"
#include "design/design.h"

namespace ostrel::design {

namespace {

using Clock = std::chrono::steady_clock;

// Supplies poster backgrounds and files the finished PNGs. For a background, poster_background
// runs plan_background, which may answer at once with a colour or a cached picture; otherwise the
// image generator is awaited and store_background moves its result into the cache. Once planning
// has succeeded, a generator failure becomes a plain colour marked degraded, so the page still has
// something to draw on. Exporting takes a separate path: the base64 text is checked and decoded,
// the job's folder is looked up in the database, and the bytes are written to a temporary file
// that is renamed into place. Disk and database work for backgrounds runs through run_blocking,
// while the export functions do theirs directly on the calling thread.
std::int64_t elapsed_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// An absent object, an absent key and a value that is not a string all give nullopt, so callers
// need a single fallback.
std::optional<std::string> json_text(const std::optional<OrderedJson>& object, const char* key) {
  if (!object || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

PosterBackground solid_background(const std::optional<OrderedJson>& background, bool degraded,
                                  std::optional<std::string> reason, std::int64_t elapsed_ms) {
  PosterBackground out;
  out.kind = "solid";
  out.color = json_text(background, "color").value_or(std::string(kPosterDefaultColor));
  // A colour the template asked for counts as cached because nothing had to be generated; a colour
  // standing in for a failed picture does not.
  out.cached = !degraded;
  out.degraded = degraded;
  out.reason = std::move(reason);
  out.elapsed_ms = elapsed_ms;
  return out;
}

// A regular file with some bytes in it; none otherwise (a folder, an empty file, no file).
std::optional<std::int64_t> nonempty_file_size(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

// cached and generated are always opposites here. The dimensions come from the head of the file,
// without decoding the picture.
PosterBackground image_background(const fs::path& file, std::int64_t bytes, std::string cache_key, bool generated,
                                  std::int64_t elapsed_ms) {
  PosterBackground out;
  out.kind = "image";
  out.path = core::utf8_lossy(file.string());
  out.bytes = bytes;
  out.size = work::image_size_from_header(work::read_file_head(file));
  out.cache_key = std::move(cache_key);
  out.cached = !generated;
  out.generated = generated;
  out.elapsed_ms = elapsed_ms;
  return out;
}

// What the background needs once the template is read, before the provider is asked.
struct BackgroundPlan {
  std::optional<PosterBackground> answer;  // solid template or a cache hit
  std::optional<OrderedJson> background;
  // Filled for image backgrounds only; a solid template returns before this point.
  std::string prompt;
  std::string cache_key;
  fs::path cache_file;
  // Set only when there is no answer yet, since nothing but the generator request uses it.
  std::string aspect;
  std::vector<fs::path> references;
};

// Runs from the cheapest answer to the dearest: solid colour, then cache hit, then a plan for the
// generator. A returned error means the template or database could not be used and is not turned
// into a colour.
Result<BackgroundPlan> plan_background(const fs::path& root, const std::string& template_id,
                                       const std::optional<std::string>& hero_asset_id,
                                       const std::optional<std::string>& aspect, Clock::time_point start) {
  OSTREL_TRY(t, load_poster_template(root, template_id));
  BackgroundPlan plan;
  plan.background = t->background;
  // Any kind other than "image", including an absent one, is treated as a solid colour.
  if (json_text(t->background, "kind") != std::optional<std::string>("image")) {
    plan.answer = solid_background(t->background, false, std::nullopt, elapsed_since(start));
    return plan;
  }
  plan.prompt = std::string(core::trim(json_text(t->background, "prompt").value_or("")));
  if (plan.prompt.empty()) return std::unexpected(std::string("背景是 image，但模板没给 prompt"));
  OSTREL_TRY(db, work::open_work_db(root));
  // A hero that is unknown, deleted or not a usable picture inside the library means no
  // reference and no part of the key; the file sent is the one the role-image checks give.
  std::string hero_sha;
  // Each failing step simply leaves hero_sha empty and references unchanged, so key and reference
  // list agree: either both include the hero or neither does.
  if (std::string id(core::trim(hero_asset_id.value_or(""))); !id.empty()) {
    if (auto asset = work::load_asset_by_id(*db, id); asset && *asset) {
      if (auto image = load_role_image(*db, root, id, (*asset)->category, "主视觉")) {
        hero_sha = image->sha256;
        plan.references.emplace_back(image->abs_path);
      }
    }
  }
  plan.cache_key = background_cache_key(template_id, plan.prompt, hero_sha);
  plan.cache_file = poster_category_dir(root) / ".bg-cache" / (plan.cache_key + ".jpg");
  // An empty file does not count as a hit, so it leads to a new generation instead of a blank
  // background.
  if (auto bytes = nonempty_file_size(plan.cache_file)) {
    plan.answer = image_background(plan.cache_file, *bytes, plan.cache_key, false, elapsed_since(start));
    return plan;
  }
  plan.aspect = nearest_aspect(*t, aspect);
  return plan;
}

// The generated picture into the cache: written beside its name, then renamed, so a
// reader never meets half a picture and a planted link is replaced, not followed.
Result<PosterBackground> store_background(const BackgroundPlan& plan, const fs::path& generated,
                                          Clock::time_point start) {
  struct stat st{};
  if (::stat(generated.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return solid_background(plan.background, true, std::string("候选图已经不在了（可能被清理过）"),
                            elapsed_since(start));
  }
  auto bytes = static_cast<std::int64_t>(st.st_size);
  // Checked from the file's size before its content is read. A file of 3145728 bytes is reported
  // as 3.00 MB.
  if (bytes > kMaxBackgroundBytes) {
    return solid_background(plan.background, true,
                            fmt::format("背景图 {:.2f} MB，超过 2 MB 上限", static_cast<double>(bytes) / 1048576.0),
                            elapsed_since(start));
  }
  std::error_code ec;
  fs::create_directories(plan.cache_file.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("建背景缓存目录失败：{}", core::os_error_text(ec.value())));
  // Reads into memory under the same limit as the check above, so the copy stays bounded even if
  // the file changes in between.
  auto content = core::read_file(generated, static_cast<std::size_t>(kMaxBackgroundBytes));
  if (!content) {
    return std::unexpected(fmt::format("写背景缓存 {} 失败：{}", core::display_path(plan.cache_file),
                                       core::os_error_text(content.error())));
  }
  core::AtomicWriteOptions options;
  options.mode = core::default_file_mode();
  options.exclusive = true;
  options.create_parent = false;
  if (auto written = core::write_file_atomic(plan.cache_file, *content, options); !written) {
    return std::unexpected(fmt::format("写背景缓存 {} 失败：{}", core::display_path(plan.cache_file),
                                       core::os_error_text(written.error().error.value())));
  }
  // The pending folder of this one generation goes; only a generation job folder is removed.
  fs::path job_dir = generated.parent_path();
  // Reached only after the cache write succeeded, because the folder holds the source picture.
  // Both the folder's name and its ".pending" parent must match before anything is deleted
  // recursively.
  if (imagegen::is_generation_job_id(job_dir.filename().string()) && job_dir.parent_path().filename() == ".pending") {
    // The error code is not looked at: a leftover folder must not cost the user a picture that is
    // already stored.
    fs::remove_all(job_dir, ec);
  }
  return image_background(plan.cache_file, static_cast<std::int64_t>(content->size()), plan.cache_key, true,
                          elapsed_since(start));
}

// Symbols of the standard alphabet; -1 otherwise.
int base64_value(char c) {
  // The three ranges follow one another: 'A' is 0, 'a' is 26 and '0' is 52.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Why a text is not strict base64, in the decoder's words; none when it is.
std::optional<std::string> base64_fault(std::string_view text) {
  // Finds the first '='; with none, the body is the whole text. The checks run in order of bad
  // symbols, padding, then leftover bits, and the first fault is the one reported.
  std::size_t pad_at = text.find('=');
  std::string_view body = text.substr(0, pad_at);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (base64_value(body[i]) < 0) {
      return fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(body[i])), i);
    }
  }
  if (pad_at != std::string_view::npos) {
    std::string_view pad = text.substr(pad_at);
    // Padding must be one or two '=' at the very end and bring the length to a multiple of four:
    // "QQ==" passes, "QQ=" does not.
    if (pad.find_first_not_of('=') != std::string_view::npos || pad.size() > 2 || text.size() % 4 != 0 ||
        body.size() % 4 < 2) {
      return std::string("Invalid padding");
    }
  } else if (body.size() % 4 != 0) {
    // Unpadded text is refused unless its length divides by four. One symbol over can never hold a
    // byte, hence the separate message; two or three over merely lack their padding.
    return body.size() % 4 == 1 ? std::string("Invalid input length") : std::string("Invalid padding");
  }
  if (!body.empty()) {
    // The last symbol may carry no bits beyond the decoded bytes.
    std::size_t rest = body.size() % 4;
    // Two symbols carry 12 bits for one byte and leave 4 unused; three carry 18 bits for two bytes
    // and leave 2. In "QQ==" the last Q is 16, and 16 & 15 is 0, so it passes; in "QR==" R is 17,
    // which leaves 1 and is refused.
    int unused_mask = rest == 2 ? 0x0F : rest == 3 ? 0x03 : 0;
    char last = body.back();
    if ((base64_value(last) & unused_mask) != 0) {
      return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(last)),
                         body.size() - 1);
    }
  }
  return std::nullopt;
}

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// A file opened for writing only when nothing is at its name: a stale one is removed
// first, a link planted after that makes the open fail instead of being followed.
Result<void> write_exclusive(const fs::path& path, std::string_view bytes) {
  struct stat st{};
  // lstat looks at the link itself, so a link is unlinked and its target left alone. A directory
  // is not removed, and the exclusive open below then fails on it.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(core::os_error_text(errno));
  int err = core::write_all_fd(fd, bytes);
  // Flushed to disk before the caller renames the file, so the final name does not come to stand
  // for unwritten data. The first error is kept, and a failing close counts as well.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // A partly written file is removed, so a failed call leaves nothing at the path.
  if (err != 0) {
    ::unlink(path.c_str());
    return std::unexpected(core::os_error_text(err));
  }
  return {};
}

}  // namespace

fs::path poster_category_dir(const fs::path& root) { return root / "素材" / "海报"; }

// Adds the category check to the general loader, so templates of other categories cannot enter the
// poster path.
Result<Template> load_poster_template(const fs::path& root, std::string_view id) {
  OSTREL_TRY(loaded, load_present_template(root, id));
  if (loaded->category != "poster") {
    return std::unexpected(fmt::format("模板「{}」不是海报模板（category={}）", id, loaded->category));
  }
  return std::move(*loaded);
}

// The first 16 hex digits of the hash, 64 bits, serve as the file name. Editing the prompt or
// changing the hero picture gives a new name, so the old picture is not reused. An empty hero hash
// adds nothing.
std::string background_cache_key(std::string_view template_id, std::string_view prompt, std::string_view hero_sha256) {
  std::string joined;
  joined.append(template_id).append(prompt).append(hero_sha256);
  return core::sha256_hex(joined).substr(0, 16);
}

// A non-blank requested aspect is returned trimmed but otherwise as given; the canvas is consulted
// only without one.
std::string nearest_aspect(const Template& t, const std::optional<std::string>& aspect) {
  if (aspect) {
    if (std::string_view a = core::trim(*aspect); !a.empty()) return std::string(a);
  }
  double width = 0, height = 0;
  if (t.canvas && t.canvas->is_object()) {
    auto w = t.canvas->find("width");
    auto h = t.canvas->find("height");
    if (w != t.canvas->end() && w->is_number()) width = w->get<double>();
    if (h != t.canvas->end() && h->is_number()) height = h->get<double>();
  }
  // Covers an absent canvas, an absent side and a side that is not a number, all of which leave a
  // zero, and keeps the division below from dividing by zero.
  if (width == 0 || height == 0) return "9:16";
  static const std::array<std::pair<const char*, double>, 5> ratios{
      {{"1:1", 1.0}, {"4:3", 4.0 / 3.0}, {"3:4", 0.75}, {"16:9", 16.0 / 9.0}, {"9:16", 0.5625}}};
  double r = width / height;
  const char* best = ratios[0].first;
  double best_distance = std::abs(r - ratios[0].second);
  // Picks the smallest absolute difference. A 1000 by 1200 canvas has ratio 0.833, which is 0.167
  // from 1:1 and 0.083 from 3:4, so 3:4 wins. The strict comparison keeps the earlier entry on a
  // tie.
  for (const auto& [name, value] : ratios) {
    if (double d = std::abs(r - value); d < best_distance) {
      best = name;
      best_distance = d;
    }
  }
  return best;
}

namespace {

constexpr core::JsonRecord kPosterBackgroundJson{
    core::Field{"kind", &PosterBackground::kind},
    core::Field{"color", &PosterBackground::color},
    core::Field{"path", &PosterBackground::path},
    core::Field{"bytes", &PosterBackground::bytes},
    core::Field{"width", [](const PosterBackground& b) { return b.size.width; }},
    core::Field{"height", [](const PosterBackground& b) { return b.size.height; }},
    core::Field{"cacheKey", &PosterBackground::cache_key},
    core::Field{"cached", &PosterBackground::cached},
    core::Field{"generated", &PosterBackground::generated},
    core::Field{"degraded", &PosterBackground::degraded},
    core::Field{"reason", &PosterBackground::reason},
    core::Field{"elapsedMs", &PosterBackground::elapsed_ms},
};

// An exported poster file as the page is told of it.
struct PosterFile {
  std::string file_name;
  std::string abs_path;
  // Starts at the material folder and uses forward slashes, whereas abs_path is the full path on
  // this machine.
  std::string rel_path;
  std::size_t bytes;
  work::ImageSize size;
  std::uint32_t scale;
  std::uint32_t version;
};
constexpr core::JsonRecord kPosterFileJson{
    core::Field{"fileName", &PosterFile::file_name},
    core::Field{"absPath", &PosterFile::abs_path},
    core::Field{"relPath", &PosterFile::rel_path},
    core::Field{"bytes", &PosterFile::bytes},
    core::Field{"width", [](const PosterFile& f) { return f.size.width; }},
    core::Field{"height", [](const PosterFile& f) { return f.size.height; }},
    core::Field{"scale", &PosterFile::scale},
    core::Field{"version", &PosterFile::version},
};

}  // namespace

OrderedJson poster_background_json(const PosterBackground& b) { return kPosterBackgroundJson.of(b); }

// The arguments are taken by value because the coroutine outlives suspension points, after which a
// caller's references might be gone.
core::Task<Result<PosterBackground>> poster_background(fs::path root, std::string template_id,
                                                       std::optional<std::string> hero_asset_id,
                                                       std::optional<std::string> aspect) {
  Clock::time_point start = Clock::now();
  // Captures copies, as the job runs on its own through run_blocking. Passing start along makes
  // elapsed_ms cover the whole request, including the wait for the generator.
  auto plan_job = [root, template_id, hero_asset_id, aspect, start] {
    return plan_background(root, template_id, hero_asset_id, aspect, start);
  };
  OSTREL_CO_TRY(plan, co_await core::run_blocking(std::move(plan_job)));
  // A solid template or a cache hit ends here without asking the generator.
  if (plan->answer) co_return *plan->answer;
  imagegen::ImageGenParams params;
  params.prompt = plan->prompt;
  params.category = "prop";
  params.aspect = plan->aspect;
  params.count = 1;
  ImageGenerator generate = current_image_generator();
  ImageGenOutcome result = co_await generate(root, params, plan->references);
  // Turns a generator failure into a successful result that carries the reason. Failures before
  // this point are returned as errors.
  auto degraded = [&](std::string reason) -> Result<PosterBackground> {
    return solid_background(plan->background, true, std::move(reason), elapsed_since(start));
  };
  if (!result) co_return degraded(result.error().message);
  // Has to come before front(), which is undefined on an empty list.
  if (result->images.empty()) co_return degraded("接口没有返回图片");
  const imagegen::GeneratedImage& first = result->images.front();
  if (!first.ok) co_return degraded(first.error.value_or("生成失败"));
  auto store_job = [plan = *plan, file = first.path, start] { return store_background(plan, file, start); };
  co_return co_await core::run_blocking(std::move(store_job));
}

// Accepts bare base64 or a data URL and returns bytes that begin like a PNG. The pixel data itself
// is not decoded.
Result<std::string> decode_png_base64(std::string_view raw) {
  // Limits the raw text before any scanning or allocation for the decoded bytes.
  if (raw.size() > kMaxPngBase64Chars) return std::unexpected(std::string("PNG base64 解析失败：超过 64 MB"));
  std::string_view text = core::trim(raw);
  // Everything up to the last comma is dropped, so "data:image/png;base64,AAAA" leaves "AAAA". The
  // base64 alphabet has no comma, so valid data is not cut.
  if (auto comma = text.rfind(','); comma != std::string_view::npos) text = core::trim(text.substr(comma + 1));
  // The strict check runs ahead of the decoder so that the message can name the faulty byte and
  // its offset.
  if (auto fault = base64_fault(text)) return std::unexpected(fmt::format("PNG base64 解析失败：{}", *fault));
  auto bytes = core::base64_decode(text);
  if (!bytes) return std::unexpected(std::string("PNG base64 解析失败：Invalid padding"));
  // 24 bytes are the signature (8), the first chunk's length and type (8) and the width and height
  // (8), which is what reading the image size needs.
  if (bytes->size() < 24 || !std::string_view(*bytes).starts_with(kPngSignature)) {
    return std::unexpected(std::string("不是有效的 PNG"));
  }
  return std::move(*bytes);
}

// If a job has several folder rows, the one with the lowest rowid is used. A failed query and a
// job without a row give different messages.
Result<PosterFolder> find_poster_folder(SqliteDb& db, const fs::path& root, std::string_view job_id) {
  auto stmt = db.prepare("SELECT folder_rel FROM design_sets WHERE job_id = ?1 ORDER BY rowid LIMIT 1");
  if (!stmt) return std::unexpected(fmt::format("读海报目录失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, job_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("读海报目录失败：{}", row.error().text()));
  if (!*row) return std::unexpected(std::string("这一版海报还没落库（没有文件夹记录）"));
  std::string stored = stmt->column_is_null(0) ? std::string() : stmt->column_text(0);
  // The row sits in the user's library where other tools write: its folder must be a
  // plain relative folder that stays inside the material tree, also once links resolve.
  OSTREL_TRY(dir, set_folder_path(root, "海报", stored));
  std::error_code ec;
  // The error-code overload returns false instead of throwing, so an unreadable path is reported
  // like a folder that is gone.
  if (!fs::is_directory(*dir, ec))
    return std::unexpected(fmt::format("海报文件夹不在了：{}", core::display_path(*dir)));
  return PosterFolder{*dir, stored};
}

// Arguments and picture are checked before the database is opened, and the folder is checked
// before anything is written. Exporting the same version and scale again replaces the earlier
// file.
Result<OrderedJson> export_poster(const fs::path& root, std::string_view job_id, std::uint32_t version,
                                  std::uint32_t scale, std::string_view png_base64) {
  if (version == 0) return std::unexpected(std::string("版本号从 1 开始"));
  if (scale != 1 && scale != 2) return std::unexpected(fmt::format("导出倍率只支持 1x / 2x（收到 {}）", scale));
  OSTREL_TRY(png, decode_png_base64(png_base64));
  fs::path dir;
  std::string folder_rel;
  {
    OSTREL_TRY(db, work::open_work_db(root));
    OSTREL_TRY(found, find_poster_folder(*db, root, job_id));
    // Copied out so that the database handle closes with this block, before the file is written.
    dir = found->dir;
    folder_rel = found->folder_rel;
  }
  std::string name = fmt::format("v{}@{}x.png", version, scale);
  fs::path target = dir / name;
  fs::path temp = dir / fmt::format(".{}.tmp", name);
  if (auto written = write_exclusive(temp, *png); !written) {
    return std::unexpected(fmt::format("写 {} 失败：{}", core::display_path(temp), written.error()));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved at once, because the unlink below may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("替换 {} 失败：{}", core::display_path(target), core::os_error_text(err)));
  }
  // Width and height are read from the PNG's own header, not worked out from the scale. The
  // relative path repeats the folders of poster_category_dir and has to change with it.
  return kPosterFileJson.of(PosterFile{name, core::utf8_lossy(target.string()),
                                       fmt::format("素材/海报/{}/{}", folder_rel, name), png->size(),
                                       work::image_size_from_header(*png), scale, version});
}

// The opener is passed in by the caller, and it is run after the database handle has been closed.
// The returned text is the folder's path, with bytes that are not valid UTF-8 replaced.
Result<std::string> open_poster_dir(const fs::path& root, std::string_view job_id, const work::Opener& open) {
  fs::path dir;
  {
    OSTREL_TRY(db, work::open_work_db(root));
    OSTREL_TRY(found, find_poster_folder(*db, root, job_id));
    dir = found->dir;
  }
  if (auto opened = open(dir); !opened) return std::unexpected(fmt::format("打不开文件夹：{}", opened.error()));
  return core::utf8_lossy(dir.string());
}

}  // namespace ostrel::design
