/*
 * Records canvas events as lines of JSON in one file per canvas and reads the latest settings back
 * from it. record_canvas_event checks the input, asks the rate limiter, builds the line and
 * appends it; an append that leaves the file too large also trims it. The limiter's timestamps are
 * held in memory and shared by the whole process under one mutex, so they start empty with each
 * run. Reading goes backwards through the file and does not involve the limiter.
 */
#include "canvas_frames/canvas_events.h"

#include "canvas_frames/canvas_frames.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace ostrel::canvas_frames {

namespace {

namespace fs = std::filesystem;

// The whitelist for new events; its entries also appear in the rejection text, joined by " / ".
constexpr std::string_view kKinds[] = {"settings", "result", "log"};

std::error_code last_error() { return {errno, std::system_category()}; }

using Fd = core::UniqueFd;

// The caller's flags choose between adding to the file (O_APPEND) and replacing its content
// (O_TRUNC). A missing file is created, but a missing folder is an error.
std::expected<void, std::error_code> write_whole(const fs::path& path, int flags, std::string_view bytes, bool flush) {
  Fd fd(::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (int err = core::write_all_fd(fd.get(), bytes); err != 0)
    return std::unexpected(std::error_code(err, std::system_category()));
  if (flush) {
    // A signal can interrupt fsync without the data being on disk, so EINTR repeats the call.
    while (::fsync(fd.get()) != 0) {
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }
  // Closed by hand because some write errors only show up at close, and a destructor could not
  // report them.
  if (auto closed = fd.close()) return std::unexpected(closed);
  return {};
}

// Rewrites the file with its newest non-blank lines, through a sibling and a rename.
std::expected<void, std::error_code> trim_events_file(const fs::path& path) {
  OSTREL_TRY(text, core::read_file(path));
  std::vector<std::string_view> lines;
  // The collected lines are views into text, which must stay alive until kept has been built.
  for (std::string_view line : core::split_lines(*text)) {
    if (!core::trim(line).empty()) lines.push_back(line);
  }
  std::size_t from = lines.size() > kEventsKeptLines ? lines.size() - kEventsKeptLines : 0;
  std::string kept;
  for (std::size_t i = from; i < lines.size(); ++i) {
    kept.append(lines[i]);
    kept.push_back('\n');
  }
  fs::path temp = path;
  // Turns "a.jsonl" into "a.jsonl.tmp" in the same folder, so the rename stays within one
  // filesystem and replaces the old file in one step.
  temp.replace_extension("jsonl.tmp");
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose
  // content never reached the disk.
  if (auto written = write_whole(temp, O_TRUNC, kept, true); !written) return written;
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

using EventTimes = std::map<std::string, std::vector<std::uint64_t>, std::less<>>;

// Hands out the mutex together with the map; the caller must lock it before touching the map.
EventTimes& canvas_event_rates(std::mutex*& lock) {
  static std::mutex mutex;
  static EventTimes rates;
  lock = &mutex;
  return rates;
}

// A timestamp later than now, as after the clock was set back, counts as age 0. Plain unsigned
// subtraction would wrap to a huge age and drop the entry.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t t) { return t > now ? 0 : now - t; }

}  // namespace

std::string io_error_kind_text(const std::error_code& error) {
  // The errno values below have meaning only in these two categories; an error of another category
  // describes itself.
  if (error.category() != std::system_category() && error.category() != std::generic_category()) return error.message();
  switch (error.value()) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EEXIST: return "entity already exists";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case ENOSPC: return "no storage space";
    case EROFS: return "read-only filesystem or storage medium";
    case ENOTEMPTY: return "directory not empty";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ENAMETOOLONG: return "invalid filename";
    case EFBIG: return "file too large";
    case EBUSY: return "resource busy";
    case EXDEV: return "cross-device link or rename";
    case EMLINK: return "too many links";
    case EINTR: return "operation interrupted";
    case EINVAL: return "invalid input parameter";
    case EILSEQ: return "invalid data";
    case ENOMEM: return "out of memory";
    case ETIMEDOUT: return "timed out";
    case EAGAIN: return "operation would block";
    default: return "uncategorized error";
  }
}

std::expected<fs::path, std::string> canvas_events_path(std::string_view id) {
  // The id becomes a file name, so it is validated before it is joined to the path.
  OSTREL_CHECK(validate_canvas_id(id));
  std::error_code ignored;
  const fs::path root = core::data_root();
  fs::create_directories(root, ignored);
  return root / "superagent" / "canvas-events" / (std::string(id) + ".jsonl");
}

std::string canvas_event_line(std::uint64_t ts_ms, std::string_view kind, std::string_view data_json) {
  // The kind is encoded as a JSON string, while the data goes in raw and must already be JSON
  // without line breaks, or one event would spread over several lines. For 5, "log" and {} the
  // result is {"ts":5,"kind":"log","data":{}}.
  return fmt::format(R"({{"ts":{},"kind":{},"data":{}}})"
                     "\n",
                     ts_ms, core::to_compact(core::Json(std::string(kind))), data_json);
}

std::expected<bool, std::error_code> append_canvas_event(const fs::path& path, std::string_view line) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  OSTREL_CHECK(write_whole(path, O_APPEND, line, false));
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec);
  // The size is taken after the append: 262,144 bytes are left alone, and one byte more starts the
  // trim.
  if (size < kEventsTrimAtBytes) return false;
  OSTREL_CHECK(trim_events_file(path));
  return true;
}

std::string canvas_event_write_error(const fs::path& path, const std::error_code& error) {
  return fmt::format("写画布事件失败（{}）：{}", path.string(), io_error_kind_text(error));
}

std::expected<void, std::string> admit_canvas_event(std::string_view id, std::uint64_t now_ms) {
  std::mutex* mutex = nullptr;
  EventTimes& rates = canvas_event_rates(mutex);
  std::lock_guard lock(*mutex);
  auto it = rates.find(id);
  if (it == rates.end()) it = rates.emplace(std::string(id), std::vector<std::uint64_t>{}).first;
  std::vector<std::uint64_t>& times = it->second;
  // Entries aged a full minute leave first, so the size of the list is the count for the last
  // minute. At 60,000 an event from 0 is dropped and one from 1 stays.
  std::erase_if(times, [&](std::uint64_t t) { return elapsed(now_ms, t) >= 60'000; });
  auto last_second =
      std::count_if(times.begin(), times.end(), [&](std::uint64_t t) { return elapsed(now_ms, t) < 1'000; });
  // The limits are tested before the new event is added: with five in the last second, the sixth
  // is refused. A refused event is not recorded and so does not prolong the block.
  if (static_cast<std::size_t>(last_second) >= kEventsPerSecond || times.size() >= kEventsPerMinute) {
    return std::unexpected(
        fmt::format("画布事件太频繁，已丢弃（每张画布上限 {} 条/秒、{} 条/分钟）", kEventsPerSecond, kEventsPerMinute));
  }
  times.push_back(now_ms);
  return {};
}

std::expected<void, std::string> record_canvas_event(std::string_view id, std::string_view kind,
                                                     const core::Json& data) {
  OSTREL_CHECK(validate_canvas_id(id));
  if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds)) {
    return std::unexpected(fmt::format("不支持的事件类型（白名单：{}）", fmt::join(kKinds, " / ")));
  }
  std::string encoded;
  try {
    encoded = data.dump();
  } catch (const std::exception&) {
    return std::unexpected(std::string("事件内容无法序列化"));
  }
  // Checked before admission, like the kind, so a rejected event uses up none of the canvas's rate
  // allowance.
  if (encoded.size() > kMaxEventDataBytes) {
    return std::unexpected(fmt::format("事件内容超过 {} KiB 上限", kMaxEventDataBytes / 1024));
  }
  // One reading of the clock serves both the limiter and the stored line.
  const std::uint64_t now = core::wall_clock_ms();
  if (auto admitted = admit_canvas_event(id, now); !admitted) return admitted;
  OSTREL_TRY(path, canvas_events_path(id));
  if (auto appended = append_canvas_event(*path, canvas_event_line(now, kind, encoded)); !appended) {
    return std::unexpected(canvas_event_write_error(*path, appended.error()));
  }
  return {};
}

std::expected<core::Json, std::string> read_canvas_settings(std::string_view id) {
  OSTREL_CHECK(validate_canvas_id(id));
  OSTREL_TRY(path, canvas_events_path(id));
  auto text = core::read_file(*path);
  if (!text) {
    // A canvas without an events file simply has no settings yet, which is null and not an error.
    if (text.error() == std::errc::no_such_file_or_directory) return core::Json(nullptr);
    return std::unexpected(fmt::format("读画布事件失败（{}）：{}", path->string(), io_error_kind_text(text.error())));
  }
  if (!core::is_valid_utf8(*text)) {
    return std::unexpected(fmt::format("读画布事件失败（{}）：{}", path->string(), "invalid data"));
  }
  std::vector<std::string_view> lines = core::split_lines(*text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = core::trim(*it);
    if (line.empty()) continue;
    auto event = core::parse_json(line);
    // A line that does not parse, such as one cut short during a write, is skipped so that older
    // settings can still be found.
    if (!event || !event->is_object()) continue;
    auto kind = event->find("kind");
    if (kind == event->end() || !kind->is_string() || kind->get<std::string>() != "settings") continue;
    auto data = event->find("data");
    // The newest settings event decides even without data: the result is then null, and older
    // events are not consulted.
    return data == event->end() ? core::Json(nullptr) : *data;
  }
  return core::Json(nullptr);
}

}  // namespace ostrel::canvas_frames
