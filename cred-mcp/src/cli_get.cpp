/*
 * Looks one credential up for a command line caller and reports the outcome twice, as a JSON line
 * on standard output and as the exit status. Host and username are trimmed and the host validated
 * before the credential store is asked. Errors also go to the log on standard error, while a plain
 * miss is only printed.
 */
#include "cli_get.h"

#include "core/text.h"
#include "credentials/credentials.h"

#include <unistd.h>

#include <cerrno>

namespace ostrel::cred_mcp {

namespace cred = ostrel::credentials;
using core::Json;

namespace {

// A write may take only part of the line, so the loop drops what was written and goes on with the
// rest; an interrupted write is repeated.
void print_line(const Json& value) {
  std::string line = core::to_compact(value) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// For failures before a usable host is known: host is null here, while later failures name it.
int fail_without_host(const std::string& error) {
  print_line(Json{{"error", error}, {"host", nullptr}, {"ok", false}, {"secret", nullptr}, {"username", nullptr}});
  log_stderr("cli get failed", std::nullopt, error, std::nullopt);
  return 2;
}

}  // namespace

int cli_get(const Args& args) {
  std::optional<std::string> host = option_value(args, "--host");
  std::optional<std::string> username = option_value(args, "--username");
  if (host) host = std::string(core::trim(*host));
  if (username) username = std::string(core::trim(*username));

  // Trimming comes first, so a host of blanks only counts as missing.
  if (!host || host->empty()) return fail_without_host("missing --host");
  if (auto ok = cred::validate_host(*host); !ok) {
    std::string rest = ok.error();
    // The prefix is 14 characters long; cutting it keeps the message from saying "invalid host: "
    // twice.
    if (rest.starts_with("invalid host: ")) rest.erase(0, 14);
    return fail_without_host("invalid host: " + rest);
  }

  // Two layers: the outer one holds an error (exit 2), the inner optional is empty when nothing
  // matches (exit 1).
  auto found = username ? cred::read_stored_credential(*host, *username) : cred::find_credential_by_host(*host);
  if (!found) {
    print_line(Json{{"error", found.error()},
                    {"found", false},
                    {"host", *host},
                    {"ok", false},
                    {"secret", nullptr},
                    {"username", optional_text(username)}});
    log_stderr("cli get failed", *host, found.error(), std::nullopt);
    return 2;
  }
  if (!*found) {
    print_line(Json{
        {"found", false}, {"host", *host}, {"ok", false}, {"secret", nullptr}, {"username", optional_text(username)}});
    return 1;
  }
  const cred::StoredCredential& r = **found;
  // A failed touch is only logged, since the lookup itself succeeded. The secret is passed so that
  // log_stderr can mask it.
  if (auto touched = cred::touch_credential(r.host, r.username); !touched) {
    log_stderr("credential touch failed", r.host, touched.error(), r.secret);
  }
  print_line(Json{{"host", r.host}, {"ok", true}, {"secret", r.secret}, {"username", r.username}});
  return 0;
}

}  // namespace ostrel::cred_mcp
