/*
 * Credentials live in the keyring, while credentials/index.json lists the host and user pairs with
 * their times, so a host can be looked up without knowing the user name. Storing and deleting
 * touch the keyring first and the index second; once the keyring step has succeeded, an index
 * failure is returned as a warning in the outcome. Every load-change-save here runs under an
 * IndexLock, and saves go through a temporary named after the process id. The sweep removes such
 * temporaries when their writer is gone.
 */
#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "core/try.h"
#include "credentials/credentials.h"
#include "credentials/keyring.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace ostrel::credentials {

namespace {

std::string system_text(const std::error_code& ec) { return core::os_error_text(ec.value()); }

// Serialises a load-change-save of the index: within the process, whose threads would
// otherwise share the ".index.json.tmp-<pid>" temporary, and through an advisory lock
// on credentials/.index.lock with the other program, so neither loses the other's
// change. The lock file is only made where the credentials folder already exists.
class IndexLock {
 public:
  // The process mutex is taken first, in the initialiser, so threads of this process queue there
  // and just one of them at a time asks for the file lock. The destructor runs the other way: its
  // body closes the file, then guard_ releases the mutex.
  explicit IndexLock(const fs::path& data_dir) : guard_(process_mutex()) {
    fs::path folder = credential_index_path(data_dir).parent_path();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    fd_ = ::open((folder / ".index.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;  // then only the process lock holds
    // A signal can interrupt the wait, so EINTR tries again. Any other error ends the loop, and
    // the process lock alone then holds.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~IndexLock() {
    // Closing the descriptor drops the flock. O_CLOEXEC matters for this, because a program
    // started meanwhile would otherwise inherit the open file and keep the lock held.
    if (fd_ >= 0) ::close(fd_);
  }
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;

 private:
  static std::mutex& process_mutex() {
    static std::mutex m;
    return m;
  }
  // std::mutex is not recursive: a second IndexLock on the same thread would deadlock. That is why
  // the load and save functions take no lock themselves and leave it to their callers.
  std::unique_lock<std::mutex> guard_;
  int fd_ = -1;
};

bool same_pair(const CredentialEntry& e, std::string_view host, std::string_view username) {
  return e.host == host && e.username == username;
}

Status validate_pair(std::string_view host, std::string_view username) {
  OSTREL_CHECK(validate_host(host));
  return validate_username(username);
}

// One keyring item per host and user name, its account naming both.
std::expected<KeyringEntry, std::string> pair_entry(std::string_view host, std::string_view username) {
  // Host "h1" and user "ann" give the account "h1|ann".
  return keyring_entry(fmt::format("{}|{}", host, username), host);
}

}  // namespace

fs::path credential_index_path(const fs::path& data_dir) { return data_dir / "credentials" / "index.json"; }

std::error_code create_private_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Walks up from the folder to the first ancestor that exists, collecting the missing ones
  // deepest first. For /d/credentials with /d missing, the list is /d/credentials, /d, and the
  // reverse loop below makes /d first. A relative path ends at the empty parent; the root is its
  // own parent, hence the break.
  for (fs::path p = folder; !p.empty() && !fs::is_directory(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      int error = errno;
      if (error == EEXIST && fs::is_directory(*it, ec)) continue;  // made meanwhile, or "a/b/" after "a/b"
      return std::error_code(error, std::generic_category());
    }
    // The umask may have taken more; the mode is exactly 0700.
    ::chmod(it->c_str(), 0700);
  }
  return {};
}

std::expected<std::vector<CredentialEntry>, std::string> load_credential_index(const fs::path& data_dir) {
  fs::path path = credential_index_path(data_dir);
  auto bytes = core::read_file(path);
  if (!bytes) {
    // A missing index is the normal state before the first save and counts as empty. Every other
    // read error is reported, since treating it as empty would let the next save overwrite the
    // existing entries.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::vector<CredentialEntry>{};
    return std::unexpected(
        fmt::format("cannot read credential index {}: {}", path.string(), system_text(bytes.error())));
  }
  auto entries = parse_credential_index(*bytes);
  if (!entries)
    return std::unexpected(fmt::format("credential index {} is corrupt: {}", path.string(), entries.error().text()));
  return std::move(*entries);
}

// Replaces the whole index with the given entries. A caller that changes loaded entries must hold
// an IndexLock from before the load until this returns, or a change saved in between is lost.
Status save_credential_index(const fs::path& data_dir, const std::vector<CredentialEntry>& entries) {
  fs::path path = credential_index_path(data_dir);
  fs::path folder = path.parent_path();
  if (auto ec = create_private_folders(folder)) {
    return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), system_text(ec)));
  }

  core::AtomicWriteOptions options;
  // The temporary sits in the same folder as the index because a rename cannot cross file systems.
  // The name has to keep the form prefix plus decimal pid, which the sweep parses.
  options.temp_path = folder / fmt::format(".index.json.tmp-{}", ::getpid());
  options.mode = 0600;
  options.create_parent = false;
  // With this off, a failed write or flush leaves the temporary in place. A failed rename is
  // cleaned up below; other leftovers wait for the sweep.
  options.remove_temp_on_failure = false;
  auto written = core::write_file_atomic(path, encode_credential_index(entries), options);
  if (written) return {};
  const auto& e = written.error();
  using Step = core::AtomicWriteError::Step;
  std::string temp = options.temp_path.string();
  switch (e.step) {
    case Step::Open: return std::unexpected(fmt::format("cannot open {}: {}", temp, system_text(e.error)));
    case Step::Write: return std::unexpected(fmt::format("cannot write {}: {}", temp, system_text(e.error)));
    case Step::Sync: return std::unexpected(fmt::format("cannot flush {}: {}", temp, system_text(e.error)));
    case Step::Rename:
    default:
      ::unlink(options.temp_path.c_str());
      return std::unexpected(
          fmt::format("cannot replace credential index {}: {}", path.string(), system_text(e.error)));
  }
}

std::vector<std::string> sweep_credential_index_temporaries(const fs::path& data_dir) {
  std::vector<std::string> removed;
  fs::path folder = credential_index_path(data_dir).parent_path();
  // Held for the whole sweep, so no store, touch or delete of this process is writing its
  // temporary while the files are examined.
  IndexLock lock(data_dir);
  core::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return removed;
  constexpr std::string_view prefix = ".index.json.tmp-";
  std::vector<std::string> names;
  // closedir also closes the descriptor it was given, so the listing gets a duplicate and dir
  // stays open for the fstatat and unlinkat calls below. Names are gathered first and deleted
  // afterwards, so the folder does not change under readdir.
  if (DIR* listing = ::fdopendir(::dup(dir.get()))) {
    while (dirent* entry = ::readdir(listing)) {
      std::string_view name = entry->d_name;
      if (!name.starts_with(prefix)) continue;
      std::string_view digits = name.substr(prefix.size());
      // Takes ".index.json.tmp-412" but not ".index.json.tmp-" or ".index.json.tmp-4x".
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
      names.emplace_back(name);
    }
    ::closedir(listing);
  }
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const std::string& name : names) {
    auto pid = core::parse_u32(std::string_view(name).substr(prefix.size()));
    struct stat st{};
    // Skips a number that does not parse as 32 bits, a file that has vanished since the listing,
    // and anything but a regular file. Symbolic links are not followed, so a link is skipped too.
    if (!pid || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file with this process's own pid is a leftover, from an earlier failed save or an earlier
    // process with the same pid, because the lock keeps current writers out. For another pid the
    // writer must be gone, judged by the pid and the file's modification time.
    if (*pid != self && !core::temp_writer_gone(*pid, st.st_mtim)) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) removed.push_back(name);
  }
  return removed;
}

std::expected<std::optional<StoredCredential>, std::string> read_stored_credential(std::string_view host,
                                                                                   std::string_view username) {
  OSTREL_CHECK(validate_pair(host, username));
  OSTREL_TRY(entry, pair_entry(host, username));
  auto text = entry->read();
  if (!text) return std::unexpected(fmt::format("keyring read failed for host {}: {}", host, text.error()));
  if (!*text) return std::nullopt;
  auto record = parse_stored_credential(**text);
  if (!record) return std::unexpected(corrupt_payload_error(**text, host, record.error()));
  // The payload repeats the host and user name it was stored for. Comparing them keeps a secret
  // filed under the wrong account from being handed out for this one.
  if (record->host != host || record->username != username) {
    return std::unexpected(fmt::format("credential payload for host {} does not match the requested account", host));
  }
  return std::move(*record);
}

std::expected<std::optional<StoredCredential>, std::string> find_credential_by_host(std::string_view host) {
  OSTREL_CHECK(validate_host(host));
  auto dir = configured_data_dir();
  if (!dir) return std::nullopt;
  OSTREL_TRY(index, load_credential_index(*dir));
  std::vector<CredentialEntry> candidates;
  for (auto& e : *index) {
    // Entries whose user name would fail validation are left out here; read_stored_credential
    // would refuse them and end the search with an error.
    if (e.host == host && validate_username(e.username)) candidates.push_back(std::move(e));
  }
  // Most recently used first, ties by most recently saved. Entries (used 50, saved 10), (used 50,
  // saved 30) and (used 70, saved 5) come out as 70/5, 50/30, 50/10.
  std::stable_sort(candidates.begin(), candidates.end(), [](const CredentialEntry& a, const CredentialEntry& b) {
    if (a.last_used_ms != b.last_used_ms) return a.last_used_ms > b.last_used_ms;
    return a.saved_at_ms > b.saved_at_ms;
  });
  for (const auto& c : candidates) {
    OSTREL_TRY(found, read_stored_credential(host, c.username));
    // An index entry whose keyring item no longer exists yields nothing, and the next candidate is
    // tried.
    if (*found) return found;
  }
  return std::nullopt;
}

Status touch_credential(std::string_view host, std::string_view username) {
  OSTREL_CHECK(validate_pair(host, username));
  auto dir = configured_data_dir();
  if (!dir) return {};
  IndexLock lock(*dir);
  OSTREL_TRY(index, load_credential_index(*dir));
  auto it = std::find_if(index->begin(), index->end(),
                         [&](const CredentialEntry& e) { return same_pair(e, host, username); });
  // A pair the index does not list is left unlisted, and the call still succeeds.
  if (it == index->end()) return {};
  it->last_used_ms = now_ms();
  return save_credential_index(*dir, *index);
}

std::expected<StoreOutcome, std::string> store_credential(std::string_view host, std::string_view username,
                                                          std::string_view secret) {
  OSTREL_CHECK(validate_pair(host, username));
  if (secret.empty()) return std::unexpected(fmt::format("secret is empty for host {}", host));

  StoreOutcome outcome;
  outcome.saved_at_ms = now_ms();
  std::string payload = encode_stored_credential(
      StoredCredential{std::string(host), std::string(username), std::string(secret), outcome.saved_at_ms});
  OSTREL_TRY(entry, pair_entry(host, username));
  // The keyring write comes first and is the one that decides success. The payload contains the
  // secret, so both are masked in the error text.
  if (auto written = entry->write(payload); !written) {
    return std::unexpected(
        fmt::format("keyring write failed for host {}: {}", host, mask_secrets(written.error(), {payload, secret})));
  }

  auto dir = configured_data_dir();
  if (!dir) {
    outcome.index_warning =
        IndexWarning{"app dir not configured; credential index not updated (keyring is authoritative)", ""};
    return outcome;
  }
  (void)create_private_folders(credential_index_path(*dir).parent_path());  // for the lock; the save reports failures
  // Taken after the folders are made, because the lock file is not created when the folder is
  // missing.
  IndexLock lock(*dir);
  auto index = load_credential_index(*dir);
  if (!index) {
    // An unreadable index is left untouched rather than replaced by one holding just this entry.
    outcome.index_warning = IndexWarning{"credential index read failed", index.error()};
    return outcome;
  }
  std::uint64_t used = now_ms();
  auto it = std::find_if(index->begin(), index->end(),
                         [&](const CredentialEntry& e) { return same_pair(e, host, username); });
  if (it != index->end()) {
    it->saved_at_ms = outcome.saved_at_ms;
    it->last_used_ms = used;
  } else {
    index->push_back(CredentialEntry{std::string(host), std::string(username), outcome.saved_at_ms, used});
  }
  sort_credential_entries(*index);
  if (auto saved = save_credential_index(*dir, *index); !saved) {
    outcome.index_warning = IndexWarning{"credential index update failed", saved.error()};
  }
  return outcome;
}

std::expected<DeleteOutcome, std::string> delete_credential(std::string_view host, std::string_view username) {
  OSTREL_CHECK(validate_pair(host, username));
  OSTREL_TRY(entry, pair_entry(host, username));
  auto removed = entry->remove();
  if (!removed) return std::unexpected(fmt::format("keyring delete failed for host {}: {}", host, removed.error()));

  // The index is cleaned up whatever the keyring removal reported, so an entry left behind by an
  // earlier failed update can still be dropped by deleting again.
  DeleteOutcome outcome{*removed, std::nullopt};
  auto dir = configured_data_dir();
  if (!dir) return outcome;
  IndexLock lock(*dir);
  auto index = load_credential_index(*dir);
  if (!index) {
    outcome.index_warning = IndexWarning{"credential index read failed", index.error()};
    return outcome;
  }
  auto before = index->size();
  std::erase_if(*index, [&](const CredentialEntry& e) { return same_pair(e, host, username); });
  // Nothing was erased, so the file is not rewritten.
  if (index->size() == before) return outcome;
  if (auto saved = save_credential_index(*dir, *index); !saved) {
    outcome.index_warning = IndexWarning{"credential index update failed", saved.error()};
  }
  return outcome;
}

}  // namespace ostrel::credentials
