/*
 * Encodes requests and answers as compact JSON, parses answers back, and puts the files in place
 * so that a reader finds either a whole file or none. Encoding adds keys in a fixed order and
 * leaves out absent optionals; parsing checks the text against one record shape and then picks the
 * values by position. Writing goes through a temporary sibling and a rename, followed by a sync of
 * the folder. Each failed step is turned into a text naming the path concerned.
 */
#include "credentials/credentials.h"

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "core/try.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>

namespace ostrel::credentials {

namespace fs = std::filesystem;

namespace {

using core::FieldKind;
using core::RecordField;

constexpr std::array<std::string_view, 3> kStatuses = {"ok", "cancelled", "timeout"};
// The order matters: parse_response_file reads the values by index, "id" at 0 through
// "answered_at_ms" at 6. Moving or inserting a field means changing those indexes too.
constexpr std::array kResponseFields = {
    RecordField{"id", FieldKind::String},
    RecordField{"status", FieldKind::String, kStatuses},
    RecordField{"host", FieldKind::String},
    RecordField{"username", FieldKind::OptionalString},
    RecordField{"secret", FieldKind::OptionalString},
    RecordField{"remember", FieldKind::OptionalBool},
    RecordField{"answered_at_ms", FieldKind::U64},
};
constexpr core::RecordShape kResponseShape{"CredResponseFile", kResponseFields, false};

// Only null becomes nullopt; an empty string stays a present, empty value.
std::optional<std::string> optional_string(const core::Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

// A rename is an entry in the folder, so the folder itself must be synced for the new name to
// survive a crash. This is best effort: the file is already in place, so a failure here is not
// reported.
void sync_folder(const fs::path& folder) {
  // A bare file name has an empty parent path, which stands for the current folder; open("") would
  // fail.
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string_view response_status_text(ResponseStatus s) {
  switch (s) {
    case ResponseStatus::Ok: return "ok";
    case ResponseStatus::Cancelled: return "cancelled";
    case ResponseStatus::Timeout: return "timeout";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "cancelled";
}

std::string request_file_name(std::string_view id) { return fmt::format("req-{}.json", id); }
std::string response_file_name(std::string_view id) { return fmt::format("res-{}.json", id); }

std::string encode_cred_request(const CredRequest& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = r.id;
  j["host"] = r.host;
  j["kind"] = r.kind;
  if (r.username) j["username"] = *r.username;
  if (r.reason) j["reason"] = *r.reason;
  j["created_at_ms"] = r.created_at_ms;
  j["timeout_ms"] = r.timeout_ms;
  if (r.task_id) j["task_id"] = *r.task_id;
  // The test is for presence, not value, so step 0 is written.
  if (r.step) j["step"] = *r.step;
  if (r.tool) j["tool"] = *r.tool;
  return core::to_compact(j);
}

std::string encode_response_file(const CredResponseFile& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = r.id;
  j["status"] = response_status_text(r.status);
  j["host"] = r.host;
  if (r.username) j["username"] = *r.username;
  if (r.secret) j["secret"] = *r.secret;
  if (r.remember) j["remember"] = *r.remember;
  j["answered_at_ms"] = r.answered_at_ms;
  return core::to_compact(j);
}

std::expected<CredResponseFile, core::JsonError> parse_response_file(std::string_view text) {
  // A text that does not fit the shape returns its JsonError from here, so the typed reads below
  // meet only checked values.
  OSTREL_TRY(values, core::parse_record(text, kResponseShape));
  auto& v = *values;
  CredResponseFile r;
  r.id = v[0].get<std::string>();
  const auto& status = v[1].get_ref<const std::string&>();
  // The shape admits just the three listed statuses, so the last branch can only mean "cancelled".
  // A new status needs a branch here as well as an entry in kStatuses, or it would be read as a
  // cancellation.
  r.status = status == "ok"        ? ResponseStatus::Ok
             : status == "timeout" ? ResponseStatus::Timeout
                                   : ResponseStatus::Cancelled;
  r.host = v[2].get<std::string>();
  r.username = optional_string(v[3]);
  r.secret = optional_string(v[4]);
  if (!v[5].is_null()) r.remember = v[5].get<bool>();
  r.answered_at_ms = v[6].get<std::uint64_t>();
  return r;
}

std::expected<void, std::string> write_exchange_file(const fs::path& target, std::string_view bytes,
                                                     std::string_view fallback_name) {
  // A path ending in a slash, such as "a/b/", has no file name to replace.
  if (target.filename().empty()) return std::unexpected(fmt::format("invalid path {}", target.string()));
  fs::path folder = target.parent_path();
  std::string name = target.filename().string();
  // The fallback name shapes only the temporary file; the rename still goes to the target's own
  // name. Both lie in the same folder, which keeps the rename within one file system.
  fs::path temp = core::unique_temp_sibling(core::is_valid_utf8(name) ? target : folder / std::string(fallback_name));

  core::AtomicWriteOptions options;
  // Chosen here rather than inside the writer, so that the messages and the unlink below refer to
  // the very file that was used.
  options.temp_path = temp;
  options.mode = 0600;
  // A missing folder is therefore a failure of the write and is not created on the way.
  options.create_parent = false;
  options.remove_temp_on_failure = false;
  auto written = core::write_file_atomic(target, bytes, options);
  if (!written) {
    const auto& e = written.error();
    std::string why = core::os_error_text(e.error.value());
    using Step = core::AtomicWriteError::Step;
    // Failures before the rename name the temporary file, since the target has not been touched by
    // then; a failed rename names the target.
    switch (e.step) {
      case Step::Open: return std::unexpected(fmt::format("cannot open {}: {}", temp.string(), why));
      case Step::Write: return std::unexpected(fmt::format("cannot write {}: {}", temp.string(), why));
      case Step::Sync: return std::unexpected(fmt::format("cannot flush {}: {}", temp.string(), why));
      case Step::BadName: return std::unexpected(fmt::format("invalid path {}", target.string()));
      case Step::CreateParent:
      case Step::Rename:
      default:
        ::unlink(temp.c_str());
        return std::unexpected(fmt::format("cannot rename into {}: {}", target.string(), why));
    }
  }
  // Must follow the rename, or the sync would not cover the new name.
  sync_folder(folder);
  return {};
}

std::expected<void, std::string> write_response_file(const fs::path& folder, const CredResponseFile& r) {
  return write_exchange_file(folder / response_file_name(r.id), encode_response_file(r), "response");
}

}  // namespace ostrel::credentials
