// A design set's kept images and its list text as one zip archive in root/导出.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/disk.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"
#include "design/design.h"

namespace ostrel::design {

namespace {

// "/", ":" and "\" become "·", then trimmed; nothing left gives "镜头".
std::string entry_title(std::string_view title) {
  std::string out;
  for (char c : title) {
    if (c == '/' || c == ':' || c == '\\') {
      out += "·";
    } else {
      out.push_back(c);
    }
  }
  std::string trimmed(core::trim(out));
  return trimmed.empty() ? std::string("镜头") : trimmed;
}

std::string seq_text(std::int64_t seq) { return fmt::format("{:02}", seq); }

// Zip times run from 1980 to 2107; anything else is written as 1980-01-01 00:00:00.
std::time_t zip_time(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  if (local.tm_year + 1900 >= 1980 && local.tm_year + 1900 <= 2107) return t;
  std::tm floor{};
  floor.tm_year = 80;
  floor.tm_mday = 1;
  floor.tm_isdst = -1;
  return std::mktime(&floor);
}

std::string random_hex32() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string manifest_text(const SetPage& page, std::string_view exported_at) {
  std::string out;
  out += fmt::format("套图：{}\n", page.title);
  if (!page.product_name.empty()) out += fmt::format("商品：{}\n", page.product_name);
  // The id first, the name in brackets: zips already handed out carry the line this way,
  // and whoever reads them (a person or a script of theirs) finds the id before the bracket.
  out += fmt::format("模板：{}（{}）\n", page.template_id.value_or(""), page.template_name);
  out += fmt::format("生成时间：{}\n", page.created_at);
  out += fmt::format("导出时间：{}\n", exported_at);
  out += fmt::format("保留：{} / {} 张 · {} 字节\n", page.kept_count, page.items.size(), page.kept_bytes);
  out += "----\n";
  for (const auto& i : page.items) {
    out += fmt::format("{} {}\n", seq_text(i.seq), i.title);
    out += fmt::format("  role: {}\n", i.role);
    out += fmt::format("  copyMode: {}\n", i.copy_mode.value_or("overlay"));
    const char* state = i.missing   ? "missing（文件丢了，未导出）"
                        : i.removed ? "removed（已从本套移除，未导出）"
                                    : "kept";
    out += fmt::format("  state: {}\n", state);
    out += fmt::format("  prompt: {}\n", i.prompt);
  }
  return out;
}

// The writer's failure: a system error in the I/O wording, anything else as its own text.
std::string writer_error(zip_error_t* error, const fs::path& archive) {
  if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
    return io_error_context("写 zip", archive, zip_error_code_system(error));
  }
  return fmt::format("写 zip 失败：{}（{}）", archive.string(), zip_error_strerror(error));
}

struct Archive {
  fs::path path;
  zip_t* zip = nullptr;
  ~Archive() {
    if (zip) zip_discard(zip);
  }
};

Result<void> add_entry(Archive& a, zip_source_t* source, const std::string& name, std::time_t mtime) {
  zip_int64_t index = zip_file_add(a.zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return std::unexpected(writer_error(zip_get_error(a.zip), a.path));
  }
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(a.zip, i, ZIP_CM_STORE, 0) != 0 || zip_file_set_mtime(a.zip, i, mtime, 0) != 0 ||
      zip_file_set_external_attributes(a.zip, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0) {
    return std::unexpected(writer_error(zip_get_error(a.zip), a.path));
  }
  return {};
}

// Writes every entry and closes the archive; libzip puts its finished file over the
// reservation at the archive's path.
Result<std::size_t> write_set_zip(Archive& a, const std::vector<const SetPageItem*>& exportable, const SetPage& page,
                                  const std::string& manifest, std::time_t mtime) {
  int error = 0;
  a.zip = zip_open(a.path.c_str(), ZIP_TRUNCATE, &error);
  if (!a.zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    std::string text = writer_error(&ze, a.path);
    zip_error_fini(&ze);
    return std::unexpected(text);
  }
  std::set<std::string> names;
  std::size_t written = 0;
  for (const SetPageItem* item : exportable) {
    // A row's file may have been replaced by a FIFO: refused at once, never waited on.
    auto opened = core::open_regular_file(item->abs_path);
    if (!opened) return std::unexpected(io_error_context("读这张图", item->abs_path, opened.error().value()));
    int fd = opened->fd.release();
    FILE* file = ::fdopen(fd, "rb");
    if (!file) {
      int err = errno;
      ::close(fd);
      return std::unexpected(io_error_context("读这张图", item->abs_path, err));
    }
    zip_source_t* source = zip_source_filep(a.zip, file, 0, -1);
    if (!source) {
      std::fclose(file);
      return std::unexpected(writer_error(zip_get_error(a.zip), a.path));
    }
    // Two templates of one try-on job both number their shots from 01: the second
    // "01-镜头.jpg" becomes "01-镜头-2.jpg" instead of failing the whole export.
    const std::string stem = fmt::format("{}-{}", seq_text(item->seq), entry_title(item->title));
    std::string name = stem + ".jpg";
    for (int n = 2; names.contains(name); ++n) name = fmt::format("{}-{}.jpg", stem, n);
    names.insert(name);
    OSTREL_CHECK(add_entry(a, source, name, mtime));
    ++written;
  }
  zip_source_t* list = zip_source_buffer(a.zip, manifest.data(), manifest.size(), 0);
  if (!list) return std::unexpected(writer_error(zip_get_error(a.zip), a.path));
  OSTREL_CHECK(add_entry(a, list, "manifest.txt", mtime));
  if (zip_close(a.zip) != 0) return std::unexpected(writer_error(zip_get_error(a.zip), a.path));
  a.zip = nullptr;

  int fd = ::open(a.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_context("落盘 zip", a.path, errno));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(io_error_context("落盘 zip", a.path, err));
  (void)page;
  return written;
}

}  // namespace

std::string io_error_context(std::string_view action, const fs::path& path, int error) {
  std::string text = core::os_error_text(error);
  if (core::is_disk_full(error)) return core::disk_full_text(action, path.string(), error);
  if (error == EACCES || error == EPERM) return fmt::format("导出目录不可写：{}（{}）", path.string(), text);
  return fmt::format("{}失败：{}（{}）", action, path.string(), text);
}

Result<std::string> export_set_zip(const fs::path& root, std::string_view set_id) {
  OSTREL_TRY(page, load_set_page(root, set_id));

  const fs::path out_dir = root / "导出";
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return std::unexpected(io_error_context("建导出目录", out_dir, ec.value()));

  std::vector<const SetPageItem*> exportable;
  for (const auto& i : page->items) {
    if (!i.removed) exportable.push_back(&i);
  }
  if (exportable.empty()) return std::unexpected(std::string("本套没有可导出的图"));
  for (const SetPageItem* i : exportable) {
    std::error_code st;
    if (i->missing || !fs::is_regular_file(i->abs_path, st)) {
      return std::unexpected(fmt::format("第 {} 张「{}」的文件丢了：{}", seq_text(i->seq), i->title, i->abs_path));
    }
  }

  const std::string base =
      fmt::format("{}-{}", page->title, core::local_strftime(std::chrono::system_clock::now(), "%Y%m%d-%H%M"));
  // The name is held by creating the file: a link or a file already there (also one an
  // export beside this one just made) moves on to the next name and is never written.
  Archive archive;
  for (int n = 1; n <= 100; ++n) {
    std::string name = n == 1    ? base + ".zip"
                       : n <= 99 ? fmt::format("{}-{}.zip", base, n)
                                 : fmt::format("{}-{}.zip", base, random_hex32());
    fs::path candidate = out_dir / name;
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      archive.path = candidate;
      break;
    }
    if (errno != EEXIST || n == 100) return std::unexpected(io_error_context("创建 zip", candidate, errno));
  }

  const std::time_t mtime = zip_time(std::time(nullptr));
  const std::string manifest = manifest_text(*page, work::now_iso8601());
  auto written = write_set_zip(archive, exportable, *page, manifest, mtime);
  if (!written || *written == 0) {
    if (archive.zip) {
      zip_discard(archive.zip);
      archive.zip = nullptr;
    }
    ::unlink(archive.path.c_str());
    return std::unexpected(written ? std::string("本套没有可导出的图") : written.error());
  }
  return core::utf8_lossy(archive.path.string());
}

}  // namespace ostrel::design
