/*
 * Keeps the supervisor table on disk and passes changed tables to one installed hook. Both change
 * functions follow the same path: take the file's mutex, load and check the table, edit a copy in
 * memory, then hand it to write_supervisor_table, which replaces the file through a temporary one.
 * The mutex spans load to rename, so two changes in this process cannot overwrite each other's
 * edits. Neither change calls the hook: emit_supervisors_changed is a separate step that takes the
 * table a change returns.
 */
#include "bots/bots.h"

#include "bots/internal.h"
#include "brindlex/brindlex.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/try.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

namespace ostrel::bots {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::bots::supervisors";
// Appears only in the refusal text. The slot search in register_supervisor has its own bounds, so
// a new limit has to be made in both places.
constexpr std::size_t kSlotLimit = 5;

std::mutex g_hook_mutex;
std::shared_ptr<SupervisorsChangedHook> g_hook;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

void sort_slots(std::vector<SupervisorSlot>& slots) {
  std::stable_sort(slots.begin(), slots.end(),
                   [](const SupervisorSlot& a, const SupervisorSlot& b) { return a.slot < b.slot; });
}

// Process id, time and counter make the name unique, and the leading dot hides it in plain
// listings. For supervisors.json, process 4242 might get
// ".supervisors.json.tmp-4242-1700000000000000000-0". A clock set before 1970 counts as 0.
std::string temp_name(const fs::path& path) {
  static std::atomic<unsigned long long> counter{0};
  std::string name = path.filename().string();
  if (!core::is_valid_utf8(name)) name = "supervisors.json";
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long ns = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // The counter keeps two writes of the same nanosecond apart.
  return fmt::format(".{}.tmp-{}-{}-{}", name, ::getpid(), ns, counter.fetch_add(1));
}

// Load for a change: a corrupt or unreadable file ends the change.
std::expected<SupervisorTable, std::string> load_for_change(const fs::path& path) {
  // Any status other than the two refused below goes on with the table the parser returned, and
  // that table still has to pass validation.
  auto [table, status] = tickets::parse_supervisor_table(path);
  if (status == tickets::SupervisorTableStatus::Unreadable)
    return std::unexpected(std::string("总管表文件读不了，本次拒绝写入"));
  if (status == tickets::SupervisorTableStatus::Invalid) {
    return std::unexpected(std::string("总管表文件已损坏，为免覆盖现有内容，本次拒绝写入"));
  }
  if (auto bad = tickets::validate_supervisor_table(table)) return std::unexpected(*bad);
  sort_slots(table.slots);
  return table;
}

std::string trimmed(const std::optional<std::string>& v) { return v ? std::string(core::trim(*v)) : std::string(); }

}  // namespace

void make_data_root(const fs::path& data_root) {
  std::error_code ec;
  if (fs::exists(data_root, ec)) return;
  fs::create_directories(data_root, ec);
  if (!ec) fs::permissions(data_root, fs::perms::owner_all, fs::perm_options::replace, ec);
}

fs::path supervisors_file(const fs::path& data_root) {
  make_data_root(data_root);
  return tickets::supervisors_json_path(data_root);
}

// Goes through the file's own text form, so the JSON given to the hook has the same keys and
// values as the stored table.
core::Json supervisor_table_to_json(const SupervisorTable& table) {
  return core::Json::parse(tickets::supervisor_table_text(table));
}

// Takes no lock itself; the change functions call it with the file's mutex held. Until the rename
// the old file stays untouched, so a failure before that leaves the previous table in force. The
// returned copy is sorted by slot, exactly as written.
std::expected<SupervisorTable, std::string> write_supervisor_table(const fs::path& path, const SupervisorTable& table) {
  if (auto bad = tickets::validate_supervisor_table(table)) return std::unexpected(*bad);
  SupervisorTable copy = table;
  sort_slots(copy.slots);
  std::string text;
  try {
    text = tickets::supervisor_table_text(copy);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("序列化总管表失败：{}", e.what()));
  }
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(std::string("总管表路径没有父目录"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(ec.message());

  const fs::path temp = parent / temp_name(path);
  // O_EXCL fails on a name that already exists instead of writing into it. The file sits in the
  // target's own directory because rename cannot cross file systems.
  core::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(errno_text(errno));
  auto give_up = [&](std::string why) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(std::move(why));
  };
  // On the way out after a failure the close's own result changes nothing.
  if (int e = core::write_all_fd(fd.get(), text); e != 0) {
    (void)fd.close();
    return give_up(errno_text(e));
  }
  // The data has to reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete contents.
  if (::fsync(fd.get()) != 0) {
    int e = errno;
    (void)fd.close();
    return give_up(errno_text(e));
  }
  // The mode given to open is cut down by the process umask; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) {
    int e = errno;
    (void)fd.close();
    return give_up(errno_text(e));
  }
  if (auto ec = fd.close(); ec) return give_up(ec.message());
  // Reads the temporary file back and compares it byte for byte, so the live table is replaced
  // only by text that reads back as intended.
  auto back = core::read_file(temp);
  if (!back) return give_up(back.error().message());
  if (*back != text) return give_up("总管表回读与写入不一致，已放弃替换");
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(errno_text(errno));
  // Syncing the directory makes the rename itself durable. The new table is already in place, so a
  // failure here is not reported as a failed write.
  core::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return copy;
}

std::expected<SupervisorChange, std::string> register_supervisor(const fs::path& path,
                                                                 const SupervisorRegistration& r) {
  std::lock_guard lock(core::file_mutex(path));
  OSTREL_TRY(loaded, load_for_change(path));
  SupervisorTable table = std::move(*loaded);
  const std::string alias(core::trim(r.alias));
  const std::string name = trimmed(r.name);
  const std::string bot_id = trimmed(r.bot_id);
  std::optional<std::string> category;
  if (r.category && !core::trim(*r.category).empty()) category = std::string(core::trim(*r.category));

  if (alias.empty()) return std::unexpected(std::string("总管别名不能为空"));
  if (alias == "ostrel") return std::unexpected(std::string("ostrel 永久占用 1 号位（大总管），不能再登记"));
  // The alias names the folder tickets are staged in: one plain path component only.
  if (auto refused = brindlex::alias_refusal(alias)) return std::unexpected(*refused);
  if (category) {
    if (auto bad = tickets::validate_supervisor_category(*category)) return std::unexpected(*bad);
  }

  std::uint8_t number = 0;
  auto found =
      std::find_if(table.slots.begin(), table.slots.end(), [&](const SupervisorSlot& s) { return s.alias == alias; });
  if (found != table.slots.end()) {
    // Registering a known alias updates its slot and keeps the number. Name and bot id are
    // replaced even when not given, which stores empty text; label and category keep their old
    // values when absent.
    found->name = name;
    found->bot_id = bot_id;
    if (r.label) found->label = *r.label;
    if (category) found->category = category;
    number = found->slot;
  } else {
    // Indexed by slot number, with index 0 unused. The search starts at 2 because slot 1 is
    // reserved; with 1, 2 and 4 taken, the new supervisor gets 3.
    bool used[6] = {};
    for (const auto& s : table.slots) {
      if (s.slot >= 1 && s.slot <= 5) used[s.slot] = true;
    }
    for (std::uint8_t n = 2; n <= 5 && number == 0; ++n) {
      if (!used[n]) number = n;
    }
    if (number == 0)
      return std::unexpected(fmt::format("总管已满 {} 位，不能再登记新的总管（请先删除一位再试）", kSlotLimit));
    table.slots.push_back(SupervisorSlot{number, alias, bot_id, name, r.label.value_or(""), category, {}});
  }
  OSTREL_TRY(written, write_supervisor_table(path, table));
  return SupervisorChange{number, std::move(*written)};
}

std::expected<SupervisorChange, std::string> set_supervisor_label(const fs::path& path, std::uint8_t slot,
                                                                  const std::string& label) {
  std::lock_guard lock(core::file_mutex(path));
  OSTREL_TRY(loaded, load_for_change(path));
  SupervisorTable table = std::move(*loaded);
  auto found =
      std::find_if(table.slots.begin(), table.slots.end(), [&](const SupervisorSlot& s) { return s.slot == slot; });
  // A label change never creates a slot: an unknown number is refused before anything is written.
  if (found == table.slots.end()) return std::unexpected(fmt::format("总管表里没有 {} 号位，无法改标签", slot));
  found->label = label;
  OSTREL_TRY(written, write_supervisor_table(path, table));
  return SupervisorChange{slot, std::move(*written)};
}

void install_supervisors_changed_hook(SupervisorsChangedHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::make_shared<SupervisorsChangedHook>(std::move(hook));
}

void emit_supervisors_changed(const SupervisorTable& table) {
  std::lock_guard lock(g_hook_mutex);
  if (g_hook && *g_hook) (*g_hook)(supervisor_table_to_json(table));
}

}  // namespace ostrel::bots
