/*
 * Checks hosts and usernames, converts credential records to and from JSON, and masks values
 * before they reach a message. The two field tables drive parsing: a record comes back as a list
 * of values in table order, which the parse functions read by index and the encoders write under
 * the same key names. The credential index carries no secret; only the stored credential does. The
 * sole shared state is the configured data folder, kept behind a reader-writer lock.
 */
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"
#include "credentials/credentials.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <tuple>

namespace ostrel::credentials {

namespace {

using core::FieldKind;
using core::Json;
using core::OrderedJson;
using core::RecordField;
using core::RecordShape;

// The order is a contract with parse_stored_credential, which reads host, username, secret and
// saved_at_ms as v[0] to v[3]. Move a field here and the indexes there must move too.
constexpr std::array kStoredFields = {
    RecordField{"host", FieldKind::String},
    RecordField{"username", FieldKind::String},
    RecordField{"secret", FieldKind::String},
    RecordField{"saved_at_ms", FieldKind::U64},
};
constexpr RecordShape kStoredShape{"StoredCredential", kStoredFields, true};

// Read by index in parse_credential_index, so the same rule on order holds.
constexpr std::array kEntryFields = {
    RecordField{"host", FieldKind::String},
    RecordField{"username", FieldKind::String},
    RecordField{"saved_at_ms", FieldKind::U64},
    RecordField{"last_used_ms", FieldKind::U64},
};
constexpr RecordShape kEntryShape{"CredentialEntry", kEntryFields, false};

// Decodes valid UTF-8 (the callers' texts come from JSON strings or lossily decoded
// arguments) into code points.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, and the mask below keeps its payload bits. For C3
    // A9, n is 2 and c starts as 3; the next byte makes it (3 << 6) | 0x29 = 0xE9.
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    // The second bound keeps a sequence cut off at the end of the text from reading past the view.
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// Covers U+0000 to U+001F, and U+007F to U+009F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

struct DataDirSlot {
  std::shared_mutex lock;
  std::optional<fs::path> dir;
};
// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive at once.
DataDirSlot& data_dir_slot() {
  static DataDirSlot slot;
  return slot;
}

}  // namespace

// Accepts a bare name only: a port, a path or an underscore fails the character check. The checks
// run from general to specific, and the first to fail picks the message.
Status validate_host(std::string_view host) {
  if (host.empty()) return std::unexpected("invalid host: empty");
  if (host.size() > 253) return std::unexpected(fmt::format("invalid host: too long ({} bytes, max 253)", host.size()));
  for (char c : host) {
    // A pass of its own, so a non-ASCII host gets this message even when an ASCII character before
    // it is also refused.
    if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected("invalid host: must be ASCII");
  }
  for (char c : host) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return std::unexpected("invalid host: only A-Z a-z 0-9 . - are allowed");
  }
  if (host.find("..") != std::string_view::npos) return std::unexpected("invalid host: empty label (..)");
  if (host.front() == '.' || host.back() == '.') return std::unexpected("invalid host: must not start or end with '.'");
  return {};
}

Status validate_username(std::string_view username) {
  // Trimming serves this test alone; a username with spaces around it passes and keeps them.
  if (core::trim(username).empty()) return std::unexpected("invalid username: empty");
  std::u32string chars = code_points(username);
  // The limit counts code points, not bytes: 256 three-byte characters take 768 bytes and still
  // pass.
  if (chars.size() > 256) {
    return std::unexpected(fmt::format("invalid username: too long ({} chars, max {})", chars.size(), 256));
  }
  // The control character check below would catch these too; testing first gives line breaks the
  // clearer message.
  if (username.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected("invalid username: must not contain line breaks");
  }
  if (std::any_of(chars.begin(), chars.end(), is_control)) {
    return std::unexpected("invalid username: must not contain control characters");
  }
  // request_group_key joins its parts with the same character, so this also keeps a username from
  // adding a part to that key.
  if (username.find('|') != std::string_view::npos) {
    return std::unexpected("invalid username: must not contain '|' (keyring account separator)");
  }
  return {};
}

std::uint64_t now_ms() {
  std::int64_t ms = core::now_millis();
  // A clock set before 1970 gives 0; a plain cast would turn -1 into the largest 64-bit value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The result holds the secret in plain text, so it must not go into a log or an error message.
std::string encode_stored_credential(const StoredCredential& c) {
  OrderedJson j = OrderedJson::object();
  j["host"] = c.host;
  j["username"] = c.username;
  j["secret"] = c.secret;
  j["saved_at_ms"] = c.saved_at_ms;
  return core::to_compact(j);
}

std::expected<StoredCredential, core::JsonError> parse_stored_credential(std::string_view text) {
  OSTREL_TRY(values, core::parse_record(text, kStoredShape));
  auto& v = *values;
  return StoredCredential{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>(),
                          v[3].get<std::uint64_t>()};
}

// Builds the keys in the order of kEntryFields, so parse_credential_index can read back what
// encode_credential_index writes.
OrderedJson credential_entries_json(const std::vector<CredentialEntry>& entries) {
  OrderedJson list = OrderedJson::array();
  for (const auto& e : entries) {
    OrderedJson j = OrderedJson::object();
    j["host"] = e.host;
    j["username"] = e.username;
    j["saved_at_ms"] = e.saved_at_ms;
    j["last_used_ms"] = e.last_used_ms;
    list.push_back(std::move(j));
  }
  return list;
}

std::string encode_credential_index(const std::vector<CredentialEntry>& entries) {
  return core::to_pretty(credential_entries_json(entries));
}

std::expected<std::vector<CredentialEntry>, core::JsonError> parse_credential_index(std::string_view bytes) {
  OSTREL_TRY(records, core::parse_record_list(bytes, kEntryShape));
  std::vector<CredentialEntry> entries;
  entries.reserve(records->size());
  for (auto& v : *records) {
    entries.push_back(CredentialEntry{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::uint64_t>(),
                                      v[3].get<std::uint64_t>()});
  }
  return entries;
}

void sort_credential_entries(std::vector<CredentialEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const CredentialEntry& a, const CredentialEntry& b) {
    // Hosts compare without ASCII case first, so "a" comes before "B" although 'B' is the smaller
    // byte. The exact host and then the username settle ties. The tuples hold references to the
    // lower-cased temporaries, which live until this whole expression ends, so don't store the
    // tuples in variables.
    return std::forward_as_tuple(core::ascii_lower(a.host), a.host, a.username) <
           std::forward_as_tuple(core::ascii_lower(b.host), b.host, b.username);
  });
}

void set_configured_data_dir(std::optional<fs::path> dir) {
  auto& slot = data_dir_slot();
  std::unique_lock lock(slot.lock);
  slot.dir = std::move(dir);
}

std::optional<fs::path> configured_data_dir() {
  auto& slot = data_dir_slot();
  std::shared_lock lock(slot.lock);
  // The copy is made under the lock, so the caller keeps a value that a later
  // set_configured_data_dir cannot change.
  return slot.dir;
}

std::string mask_secrets(std::string text, const std::vector<std::string_view>& values) {
  for (auto value : values) {
    // An empty value matches at every position without moving `from` forward, so the loop below
    // would never end.
    if (value.empty()) continue;
    std::string out;
    std::size_t from = 0;
    // Searches the unchanged text and builds the result aside, so inserted asterisks are not
    // searched again for this value. With "xy", "a=xy b=xy" becomes "a=*** b=***".
    for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, from)) {
      out.append(text, from, at - from);
      out += "***";
      from = at + value.size();
    }
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

std::string corrupt_payload_error(std::string_view payload, std::string_view host, const core::JsonError& error) {
  // The reader names what is wrong without the values it met (a secret stored as a bare
  // number, or under the wrong type inside a record); masking the payload stays as a second guard.
  return fmt::format("corrupt credential payload for host {}: {}", host,
                     mask_secrets(error.text_without_values(), {payload}));
}

std::string mask_username(std::string_view username) {
  std::u32string chars = code_points(username);
  // At least one character stays hidden, and at most two are shown: "a" gives "…", "ab" gives "a…"
  // and "alice" gives "al…".
  std::size_t keep = chars.size() <= 1 ? 0 : std::min<std::size_t>(chars.size() - 1, 2);
  return std::string(core::first_chars(username, keep)) + "…";
}

}  // namespace ostrel::credentials
