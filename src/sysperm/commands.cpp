#include "sysperm/commands.h"

#include "sysperm/sysperm.h"

#include <algorithm>

namespace ostrel::sysperm {

namespace {

constexpr std::uint64_t kDefaultAuditLimit = 50;
constexpr std::uint64_t kMaxAuditLimit = 500;

shell::Outcome answer(const std::expected<SyspermStatus, std::string>& status) {
  if (!status) return std::unexpected(shell::PageError(status.error()));
  return shell::Answer::ordered(sysperm_status_json(*status));
}

}  // namespace

shell::Outcome cmd_get_sysperm_status() { return shell::Answer::ordered(sysperm_status_json(compute_status())); }

shell::Outcome cmd_grant_sysperm(bool allow_all, std::string duration, std::vector<std::string> scopes) {
  return answer(grant_sysperm(allow_all, duration, scopes));
}

shell::Outcome cmd_revoke_sysperm() { return answer(revoke_sysperm()); }

shell::Outcome cmd_get_sysperm_audit(std::optional<std::uint64_t> limit) {
  const auto n = static_cast<std::size_t>(std::min(limit.value_or(kDefaultAuditLimit), kMaxAuditLimit));
  return shell::Answer::ordered(audit_entries_json(sysperm_audit(n)));
}

}  // namespace ostrel::sysperm
