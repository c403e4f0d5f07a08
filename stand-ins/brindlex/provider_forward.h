#pragma once
// A turn for an agent whose provider `uri` is a plain-http loopback address goes to that
// provider's OpenAI-compatible POST {uri}/chat/completions, so a local model server can
// answer instead of the scripted echo. Other addresses are never contacted: the stand-in
// must not send configured keys to the network.
#include "gateway.h"

#include <expected>
#include <optional>
#include <string>

namespace brindlex {

struct ForwardTarget {
  std::string host;  // as written in the uri, for the Host header
  asio::ip::address address;
  unsigned short port = 80;
  std::string path;  // "<uri path>/chat/completions"
  std::string model;
  std::string api_key;
};

// The target for a provider table, or nullopt when its uri is not http on loopback.
std::optional<ForwardTarget> forward_target(const Json& provider);

// The reply text (`choices[0].message.content`); the error reads like a provider failure.
Task<std::expected<std::string, std::string>> forward_chat(ForwardTarget target, Json messages, std::chrono::seconds limit);

}  // namespace brindlex
