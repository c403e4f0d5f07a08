#pragma once
// The store part of the page's two ways to stop a ticket, whose commands are in
// commands.cpp: cancel one that waits, force-cancel one whatever it does.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::tickets {

// Marks a queued or waiting ticket cancelled and closes its open runs: their sessions, or
// the answer's error text.
std::expected<std::vector<std::string>, std::string> cancel_waiting(const std::string& id);

struct ForceCancelled {
  std::string from;  // the state the ticket was in
  std::vector<std::string> sessions;
};
// The same for a ticket in any state that has not ended.
std::expected<ForceCancelled, std::string> cancel_forced(const std::string& id);

// Records in the ticket's events that its worker's turn could not be interrupted; the
// error text when even that record fails.
std::optional<std::string> record_abort_failures(const std::string& id, const std::vector<std::string>& failures);

// Whether the daemon's answer to an abort means the turn has stopped.
bool interrupted(const std::string& outcome);

}  // namespace ostrel::tickets
