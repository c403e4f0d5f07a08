#pragma once
// The approval registry, shared by the queue and the answer.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::approval {

enum class ApprovalState { Pending, Answered, Expired, Invalid };

struct PendingApproval {
  std::string request_id;
  std::string tool;
  std::string args_summary;
  std::string received_at;
  std::uint64_t timeout_secs = 0;
  ApprovalState state = ApprovalState::Pending;
};

// `order`, `entries` and `received_ms` always hold the same request ids.
struct SessionApprovals {
  std::vector<std::string> order;
  std::map<std::string, PendingApproval> entries;
  std::map<std::string, std::uint64_t> received_ms;
  std::uint32_t duplicates = 0;
  std::uint32_t sent = 0;
  std::uint32_t expired = 0;
};

struct ApprovalRegistry {
  std::mutex mutex;
  std::map<std::string, SessionApprovals> sessions;
};
ApprovalRegistry& approval_registry();

}  // namespace ostrel::approval
