// The MCP line loop of ostrel-cred-mcp: the input is its standard input stream, split
// into lines as the server reads them, each line answered by the server's line handler.
// The keyring is in memory and holds two corrupt items whose bytes must never come back.
#include "core/json.h"
#include "core/text.h"
#include "credentials/credentials.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/memory_keyring.h"
#include "mcp_server.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace {

using namespace ostrel;

// Corrupt payloads: a bare number, and an object cut short whose secret must stay unsaid.
constexpr std::string_view kNumberPayload = "90817263";
constexpr std::string_view kCutSecret = "c0rrupt-s3cret-41";
const std::array<std::pair<std::string_view, std::string>, 2> kCorrupt = {{
    {"alice", std::string(kNumberPayload)},
    {"bob", R"({"host":"corrupt.example","username":"bob","secret":")" + std::string(kCutSecret)},
}};

void prepare() {
  const auto& dir = fuzz::scratch_dir("mcp_line");
  std::error_code ec;
  std::filesystem::create_directories(dir / "data", ec);
  // A folder that cannot be made: credential_request fails there instead of waiting for
  // an answer that never comes.
  std::ofstream(dir / "not-a-folder") << "";
  ::setenv("OSTRELAI_CRED_REQUESTS_DIR", (dir / "not-a-folder" / "cred-requests").c_str(), 1);
  cred_mcp::set_program_args({"--data-dir", (dir / "data").string()});
  credentials::set_configured_data_dir(dir / "data");
}

void check_answer(std::string_view line, const std::string& answer) {
  auto value = core::parse_json(answer);
  if (!value || !value->is_object() || value->value("jsonrpc", "") != "2.0" ||
      (value->contains("result") == value->contains("error"))) {
    fuzz::fail("answer is not one JSON-RPC response", answer);
  }
  for (std::string_view secret : {kNumberPayload, kCutSecret}) {
    if (line.find(secret) == std::string_view::npos && answer.find(secret) != std::string::npos) {
      fuzz::fail("a corrupt keyring item's bytes reached an answer", answer);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static pid_t prepared_for = 0;
  if (prepared_for != ::getpid()) {
    prepare();
    prepared_for = ::getpid();
  }
  std::error_code ec;
  std::filesystem::remove_all(fuzz::scratch_dir("mcp_line") / "data" / "credentials", ec);
  fuzz::reset_memory_keyring();
  for (const auto& [user, payload] : kCorrupt)
    fuzz::seed_keyring_item(std::string("corrupt.example|") + std::string(user), payload);

  std::string_view stream = fuzz::input_text(data, size);
  while (!stream.empty()) {
    std::size_t nl = stream.find('\n');
    std::string_view line = stream.substr(0, nl == std::string_view::npos ? stream.size() : nl + 1);
    stream.remove_prefix(line.size());
    // The server ends its loop at a line that is not UTF-8.
    if (!core::is_valid_utf8(line)) break;
    if (auto answer = cred_mcp::handle_line(line)) check_answer(line, *answer);
  }
  return 0;
}
