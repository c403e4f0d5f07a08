// The credential files other programs write: the answer file res-<id>.json, a keyring
// item's stored record, the index, and a request file as the server's sweep of the
// requests folder reads it. What a reader accepts it writes back to the same values.
#include "core/text.h"
#include "credentials/credentials.h"
#include "fuzz/fuzz_support.h"
#include "request_tool.h"

#include <fstream>

namespace {

using namespace ostrel;
namespace cred = credentials;

bool same(const cred::CredResponseFile& a, const cred::CredResponseFile& b) {
  return a.id == b.id && a.status == b.status && a.host == b.host && a.username == b.username && a.secret == b.secret &&
         a.remember == b.remember && a.answered_at_ms == b.answered_at_ms;
}

bool same(const cred::StoredCredential& a, const cred::StoredCredential& b) {
  return a.host == b.host && a.username == b.username && a.secret == b.secret && a.saved_at_ms == b.saved_at_ms;
}

// Order counts: entries are compared position by position, so an index written back in another
// order is reported as changed.
bool same(const std::vector<cred::CredentialEntry>& a, const std::vector<cred::CredentialEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].host != b[i].host || a[i].username != b[i].username || a[i].saved_at_ms != b[i].saved_at_ms ||
        a[i].last_used_ms != b[i].last_used_ms) {
      return false;
    }
  }
  return true;
}

// Invalid UTF-8 is replaced when written, so only valid texts are expected back unchanged.
bool valid(const std::string& s) { return core::is_valid_utf8(s); }
// An absent text counts as valid, as it has no bytes that writing could replace.
bool valid(const std::optional<std::string>& s) { return !s || valid(*s); }

// Compares the two parsed values, not the two texts, so the encoder may lay the file out
// differently from the input.
void response_file(std::string_view text) {
  auto file = cred::parse_response_file(text);
  if (!file) {
    (void)cred::corrupt_payload_error(text, "fuzz.example", file.error());
    return;
  }
  if (!valid(file->id) || !valid(file->host) || !valid(file->username) || !valid(file->secret)) return;
  const std::string written = cred::encode_response_file(*file);
  auto again = cred::parse_response_file(written);
  // Refusing the raw input above is an ordinary outcome; refusing what the encoder itself wrote
  // ends the run.
  if (!again) fuzz::fail("own answer file refused: " + again.error().text(), written);
  if (!same(*file, *again)) fuzz::fail("answer file changed when written back", written);
}

// The same round trip for a keyring record. A refused one still passes its raw bytes and the parse
// error to corrupt_payload_error, so the message is built from arbitrary input as well.
void stored_credential(std::string_view text) {
  auto stored = cred::parse_stored_credential(text);
  if (!stored) {
    (void)cred::corrupt_payload_error(text, "fuzz.example", stored.error());
    return;
  }
  if (!valid(stored->host) || !valid(stored->username) || !valid(stored->secret)) return;
  const std::string written = cred::encode_stored_credential(*stored);
  auto again = cred::parse_stored_credential(written);
  if (!again) fuzz::fail("own stored record refused: " + again.error().text(), written);
  if (!same(*stored, *again)) fuzz::fail("stored record changed when written back", written);
}

void index_file(std::string_view text) {
  auto entries = cred::parse_credential_index(text);
  if (!entries) return;
  // The index is written as a whole, so a single entry with invalid text leaves the entire round
  // trip out.
  for (const auto& e : *entries) {
    if (!valid(e.host) || !valid(e.username)) return;
  }
  const std::string written = cred::encode_credential_index(*entries);
  auto again = cred::parse_credential_index(written);
  if (!again) fuzz::fail("own index refused: " + again.error().text(), written);
  if (!same(*entries, *again)) fuzz::fail("index changed when written back", written);
}

void request_sweep(std::string_view text) {
  const auto dir = fuzz::scratch_dir("cred_files") / "requests";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The name is fixed, so every input in a process reuses one path and the sweep finds at most one
  // request file from here.
  const auto file = dir / cred::request_file_name("0123456789abcdef0123456789abcdef");
  {
    // The inner scope closes the stream, which flushes the bytes to disk before the sweep reads
    // the file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const std::size_t removed = cred_mcp::quarantine_secret_requests(dir);
  // With one file present, 0 means the sweep kept it and 1 that it was removed; a higher count
  // cannot be true.
  if (removed > 1) fuzz::fail("more request files removed than there were", std::to_string(removed));
  // The sweep may have removed the file already; the error code overload keeps that from throwing.
  std::filesystem::remove(file, ec);
}

}  // namespace

// All four readers get the same bytes, whatever format they resemble. A failed check aborts inside
// fail, so later readers run only when the earlier ones held.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::input_text(data, size);
  response_file(text);
  stored_credential(text);
  index_file(text);
  request_sweep(text);
  return 0;
}
