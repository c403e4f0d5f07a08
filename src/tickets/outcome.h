#pragma once
// The outcome of a ticket for people: the user's direct messages over the companion
// service (bot-identity.json in the data root names each agent's bot) and the requester
// agent's chat session. The bot token goes only to https:// or a loopback address, never along a
// redirect; every text sent passes the secret redaction.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/runtime.h"
#include "tickets/dispatcher.h"
#include "tickets/tickets.h"

namespace ostrel::tickets {

// Sends one turn into an agent's session and closes the socket again.
using SessionRelayPort = std::function<core::Task<std::expected<void, RelayFailure>>(
    std::string agent, std::string session, std::string text)>;
// outcome relay over the companion service

struct DmTarget {
  std::string api_url, token, dm_id;
};
struct BotTransport {
  std::string api_url, token;
};
using MainDmLookup = std::variant<DmTarget, DirectDelivery>;  // DirectDelivery: NoIdentity, Unlinked or Lost
MainDmLookup lookup_main_dm(const fs::path& data_root, const std::string& agent);
std::optional<BotTransport> lookup_bot_transport(const fs::path& data_root, const std::string& agent);

std::string compose_outcome_message(const Ticket& ticket, std::chrono::system_clock::time_point now);
std::string compose_session_relay_text(const Ticket& ticket, bool user_already_notified,
                                       std::chrono::system_clock::time_point now);

// The one POST of the companion service; the bot token goes only to https:// or loopback.
struct BotMessage {
  std::string api_url, token, channel_id, content;
};
// The status, or the failure's text.
using BotPost = std::function<core::Task<std::expected<long, std::string>>(BotMessage message)>;
BotPost http_bot_post(std::chrono::milliseconds limit = std::chrono::seconds(15));
// Whether a token may be sent to that address.
bool bot_url_allowed(std::string_view api_url);

class RequesterChannelSender {
 public:
  RequesterChannelSender(fs::path data_root, BotPost post);
  core::Task<std::expected<DirectDelivery, RelayFailure>> send(const Ticket& ticket);

 private:
  fs::path data_root_;
  BotPost post_;
};

class BotMainDmSender : public MainDmSender {
 public:
  BotMainDmSender(fs::path data_root, BotPost post);
  core::Task<std::expected<DirectDelivery, RelayFailure>> send(const std::string& agent,
                                                               const std::string& text) override;

 private:
  fs::path data_root_;
  BotPost post_;
};

class BotOutcomeRelay : public OutcomeRelay {
 public:
  BotOutcomeRelay(std::optional<fs::path> data_root, ActiveSessionLookup lookup, SessionRelayPort relay,
                  std::shared_ptr<RequesterChannelSender> channel);
  core::Task<std::expected<DirectDelivery, RelayFailure>> relay_direct(const Ticket& ticket) override;
  core::Task<std::expected<void, RelayFailure>> relay_to_session(const Ticket& ticket) override;
  // Never called: after a delivered direct message nothing goes into the session.
  core::Task<std::expected<void, RelayFailure>> relay_to_session_after_dm(const Ticket& ticket) override;

 private:
  core::Task<std::expected<void, RelayFailure>> relay(const Ticket& ticket, bool notified);
  std::optional<fs::path> data_root_;
  ActiveSessionLookup lookup_;
  SessionRelayPort relay_;
  std::shared_ptr<RequesterChannelSender> channel_;
};

}  // namespace ostrel::tickets
