// The ticket's work folder and the copy of its attachments into the folder's inbox.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <memory>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "tickets/dispatcher.h"

namespace ostrel::tickets {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::superagent::workdir";

using Fd = core::UniqueFd;

std::string err(int e) { return core::os_error_text(e); }

// Components of a manifest path, or none when it is absolute, climbs with "..", or holds
// a NUL (which would cut the name short at the system call).
std::optional<std::vector<std::string>> relative_parts(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Enters each folder of `parts` below `dir` without following a link; with `create`,
// makes the missing ones.
std::expected<Fd, int> walk(int dir, const std::vector<std::string>& parts, std::size_t count, bool create) {
  Fd current(::dup(dir));
  if (!current) return std::unexpected(errno);
  for (std::size_t i = 0; i < count; ++i) {
    if (create && ::mkdirat(current.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(errno);
    Fd next(::openat(current.get(), parts[i].c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    current = std::move(next);
  }
  return current;
}

}  // namespace

fs::path agent_workspace_dir(const fs::path& config_dir, const std::string& agent) {
  return config_dir / "agents" / agent / "workspace";
}

fs::path ticket_work_dir(const fs::path& config_dir, const std::string& worker, const std::string& ticket_id) {
  return agent_workspace_dir(config_dir, worker) / "tickets" / ticket_id;
}

std::optional<fs::path> create_ticket_work_dir(const fs::path& config_dir, const std::string& worker,
                                               const std::string& ticket_id) {
  fs::path dir = ticket_work_dir(config_dir, worker, ticket_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    log::event(log::Level::Warn, kLog, "建工单工作目录失败，按「没有目录」继续",
               {log::text("ticket", ticket_id), log::text("alias", worker), log::display("path", dir.string()),
                log::display("error", ec.message())});
    return std::nullopt;
  }
  return dir;
}

std::expected<std::vector<StagedFile>, std::string> stage_inbox_files(const fs::path& config_dir,
                                                                      const std::string& ticket_id,
                                                                      const std::string& worker) {
  fs::path base = config_dir.has_parent_path() ? config_dir.parent_path() : config_dir;
  fs::path inbox = base / "superagent" / "inbox" / ticket_id;
  std::error_code ec;
  if (!fs::is_directory(inbox, ec)) return std::vector<StagedFile>{};
  fs::path work =
      create_ticket_work_dir(config_dir, worker, ticket_id).value_or(ticket_work_dir(config_dir, worker, ticket_id));

  fs::path manifest_path = inbox / "manifest.json";
  Fd inbox_fd(::open(inbox.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!inbox_fd) return std::unexpected(fmt::format("读素材清单失败：{}（{}）", manifest_path.string(), err(errno)));
  std::string text;
  {
    auto manifest = core::open_regular_file_at(inbox_fd.get(), "manifest.json", core::Links::Refuse);
    if (!manifest) {
      if (manifest.error() == std::errc::no_such_file_or_directory) return std::vector<StagedFile>{};
      return std::unexpected(
          fmt::format("读素材清单失败：{}（{}）", manifest_path.string(), core::os_error_text(manifest.error())));
    }
    auto read = core::read_fd(manifest->fd.get());
    if (!read)
      return std::unexpected(
          fmt::format("读素材清单失败：{}（{}）", manifest_path.string(), core::os_error_text(read.error())));
    text = std::move(*read);
  }
  std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string::npos || text[first] != '[') {
    return std::unexpected(fmt::format("素材清单不是合法 JSON：{}", "invalid type: expected a sequence"));
  }
  auto parsed = core::parse_json_described(text);
  if (!parsed) return std::unexpected(fmt::format("素材清单不是合法 JSON：{}", parsed.error()));

  // The destination: <work>/inbox, every folder below it entered without following links.
  std::error_code mk;
  fs::create_directories(work, mk);
  Fd work_fd(::open(work.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  fs::path target = work / "inbox";
  if (!work_fd) return std::unexpected(fmt::format("建素材目录失败：{}（{}）", target.string(), err(errno)));
  auto target_fd = walk(work_fd.get(), {"inbox"}, 1, true);
  if (!target_fd)
    return std::unexpected(fmt::format("建素材目录失败：{}（{}）", target.string(), err(target_fd.error())));

  std::vector<StagedFile> staged;
  for (const auto& item : *parsed) {
    auto path_it = item.is_object() ? item.find("path") : item.end();
    if (!item.is_object() || path_it == item.end() || !path_it->is_string()) {
      return std::unexpected(std::string("素材清单缺 path"));
    }
    std::string path = path_it->get<std::string>();
    auto parts = relative_parts(path);
    if (!parts) return std::unexpected(fmt::format("素材路径必须是工作目录内的相对路径：{}", path));
    std::uint64_t want_bytes = 0;
    if (auto b = item.find("bytes"); b != item.end() && b->is_number_unsigned()) want_bytes = b->get<std::uint64_t>();
    std::string want_sha;
    if (auto s = item.find("sha256"); s != item.end() && s->is_string()) want_sha = s->get<std::string>();
    fs::path src = inbox / path, dst = target / path;
    const std::string& leaf = parts->back();

    auto src_dir = walk(inbox_fd.get(), *parts, parts->size() - 1, false);
    if (!src_dir) {
      if (src_dir.error() == ELOOP || src_dir.error() == ENOTDIR) {
        return std::unexpected(fmt::format("素材是符号链接，拒绝跟随：{}", src.string()));
      }
      return std::unexpected(fmt::format("读素材元数据失败：{}（{}）", src.string(), err(src_dir.error())));
    }
    struct stat st{};
    if (::fstatat(src_dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(fmt::format("读素材元数据失败：{}（{}）", src.string(), err(errno)));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("素材是符号链接，拒绝跟随：{}", src.string()));

    auto dst_dir = walk(target_fd->get(), *parts, parts->size() - 1, true);
    if (!dst_dir) {
      if (dst_dir.error() == ELOOP || dst_dir.error() == ENOTDIR) {
        return std::unexpected(fmt::format("素材是符号链接，拒绝跟随：{}", dst.string()));
      }
      return std::unexpected(fmt::format("建素材目录失败：{}（{}）", dst.parent_path().string(), err(dst_dir.error())));
    }
    // Copied into a temporary file of the checked folder, then renamed over the name: a
    // link planted at the name is replaced, never written through.
    std::string temp = fmt::format(".{}.staging-{}", leaf, ::getpid());
    {
      auto copy_error = [&](int e) {
        return fmt::format("复制素材失败：{} → {}（{}）", src.string(), dst.string(), err(e));
      };
      // Without blocking and checked on the descriptor: a FIFO named in the manifest is
      // refused, never waited on.
      auto source = core::open_regular_file_at(src_dir->get(), leaf.c_str(), core::Links::Refuse);
      if (!source) {
        if (source.error() == std::errc::too_many_symbolic_link_levels) {
          return std::unexpected(fmt::format("素材是符号链接，拒绝跟随：{}", src.string()));
        }
        return std::unexpected(fmt::format("复制素材失败：{} → {}（{}）", src.string(), dst.string(),
                                           core::os_error_text(source.error())));
      }
      const core::UniqueFd& in = source->fd;
      (void)::unlinkat(dst_dir->get(), temp.c_str(), 0);
      Fd out(::openat(dst_dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!out) return std::unexpected(copy_error(errno));
      char buffer[65536];
      while (true) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          int e = errno;
          (void)::unlinkat(dst_dir->get(), temp.c_str(), 0);
          return std::unexpected(copy_error(e));
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
          ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            int e = errno;
            (void)::unlinkat(dst_dir->get(), temp.c_str(), 0);
            return std::unexpected(copy_error(e));
          }
          done += w;
        }
      }
      if (::renameat(dst_dir->get(), temp.c_str(), dst_dir->get(), leaf.c_str()) != 0) {
        int e = errno;
        (void)::unlinkat(dst_dir->get(), temp.c_str(), 0);
        return std::unexpected(copy_error(e));
      }
    }
    Fd back(::openat(dst_dir->get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!back) return std::unexpected(fmt::format("读回素材失败：{}（{}）", dst.string(), err(errno)));
    struct stat copied{};
    std::uint64_t size = ::fstat(back.get(), &copied) == 0 ? static_cast<std::uint64_t>(copied.st_size) : 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    char buffer[65536];
    while (true) {
      ssize_t n = ::read(back.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(fmt::format("读回素材失败：{}", err(errno)));
      if (n == 0) break;
      EVP_DigestUpdate(md.get(), buffer, static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md.get(), digest, &length);
    std::string hex = core::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
    if (want_bytes != 0 && want_bytes != size) {
      return std::unexpected(fmt::format("素材 {} 字节数对不上：清单 {}，复制后 {}", path, want_bytes, size));
    }
    if (!want_sha.empty() && want_sha != hex) {
      return std::unexpected(fmt::format("素材 {} 摘要对不上：复制后 {}，清单 {}", path, hex, want_sha));
    }
    staged.push_back({path, size, hex});
  }
  return staged;
}

}  // namespace ostrel::tickets
