#include "service_commands.h"

#include <fmt/format.h>

#include <exception>

#include "core/log.h"

namespace ostrel::app {

namespace {

// A fault inside a job still answers the page instead of leaving it waiting.
template <typename Job>
auto guarded(Job job) {
  return [job = std::move(job)]() mutable -> decltype(job()) {
    try {
      return job();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
}

void answer_text(const shell::Invocation& inv, const std::expected<std::string, std::string>& result) {
  if (result) return inv.resolve(*result);
  inv.reject(result.error());
}

std::expected<std::string, std::string> text_member(const core::Json& v, std::string_view what) {
  if (!v.is_string()) return std::unexpected(fmt::format("{}: {}", what, shell::invalid_type(v, "a string")));
  return v.get<std::string>();
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> header_pairs(const core::Json& v) {
  if (!v.is_array()) return std::unexpected(fmt::format("headers: {}", shell::invalid_type(v, "a sequence")));
  std::vector<std::pair<std::string, std::string>> out;
  for (const core::Json& pair : v) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return std::unexpected(std::string("headers: each header must be a [name, value] pair of strings"));
    }
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> body_bytes(const core::Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_array()) return std::unexpected(fmt::format("body: {}", shell::invalid_type(v, "a sequence")));
  std::string out;
  out.reserve(v.size());
  for (const core::Json& b : v) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
      return std::unexpected(fmt::format("body: {}", shell::invalid_type(b, "u8")));
    }
    out.push_back(static_cast<char>(b.get<std::uint64_t>()));
  }
  return std::optional<std::string>(std::move(out));
}


}  // namespace

std::expected<gateway::PindleHttpRequest, std::string> parse_pindle_request(const core::Json& value) {
  const core::Json* method = nullptr;
  const core::Json* url = nullptr;
  const core::Json* headers = nullptr;
  const core::Json* body = nullptr;
  if (value.is_object()) {
    auto member = [&](const char* key) -> const core::Json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    method = member("method");
    url = member("url");
    headers = member("headers");
    body = member("body");
    if (!method) return std::unexpected(std::string("missing field `method`"));
    if (!url) return std::unexpected(std::string("missing field `url`"));
    if (!headers) return std::unexpected(std::string("missing field `headers`"));
  } else if (value.is_array()) {
    if (value.size() < 3 || value.size() > 4) {
      return std::unexpected(fmt::format("invalid length {}, expected 3 or 4 elements", value.size()));
    }
    method = &value[0];
    url = &value[1];
    headers = &value[2];
    if (value.size() == 4) body = &value[3];
  } else {
    return std::unexpected(shell::invalid_type(value, "struct PindleHttpRequest"));
  }
  gateway::PindleHttpRequest out;
  auto m = text_member(*method, "method");
  if (!m) return std::unexpected(m.error());
  auto u = text_member(*url, "url");
  if (!u) return std::unexpected(u.error());
  auto h = header_pairs(*headers);
  if (!h) return std::unexpected(h.error());
  out.method = std::move(*m);
  out.url = std::move(*u);
  out.headers = std::move(*h);
  if (body) {
    auto b = body_bytes(*body);
    if (!b) return std::unexpected(b.error());
    out.body = std::move(*b);
  }
  return out;
}

core::Task<void> test_ai_connection_with(shell::Invocation inv, ServiceEndpoints endpoints) {
  auto provider = inv.required<std::string>("provider");
  if (!provider) co_return inv.reject(provider.error());
  auto key = inv.required<std::string>("apiKey");
  if (!key) co_return inv.reject(key.error());
  auto base_url = inv.optional<std::string>("baseUrl");
  if (!base_url) co_return inv.reject(base_url.error());
  auto auth_header = inv.optional<bool>("authHeader");
  if (!auth_header) co_return inv.reject(auth_header.error());
  gateway::AiConnectionRequest request{std::move(*provider), std::move(*key), std::move(*base_url), *auth_header};
  auto job = guarded([request = std::move(request), options = endpoints.ai] { return gateway::test_ai_connection(request, options); });
  auto result = co_await core::run_blocking(std::move(job));
  answer_text(inv, result);
}

core::Task<void> cmd_test_ai_connection(shell::Invocation inv) { return test_ai_connection_with(std::move(inv), {}); }

core::Task<void> pindle_fetch_with(shell::Invocation inv, ServiceEndpoints endpoints) {
  auto raw = inv.required<core::Json>("req");
  if (!raw) co_return inv.reject(raw.error());
  auto request = parse_pindle_request(*raw);
  if (!request) co_return inv.reject(inv.invalid_arg("req", request.error()));
  auto job = [request = std::move(*request), client = endpoints.fetch]()
      -> std::expected<core::OrderedJson, std::string> {
    try {
      auto response = gateway::pindle_fetch(request, client ? *client : gateway::shared_fetch_client());
      if (!response) return std::unexpected(response.error());
      return gateway::pindle_response_json(*response);
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string("Failed to read response body: out of memory"));
    }
  };
  auto result = co_await core::run_blocking(std::move(job));
  if (!result) co_return inv.reject(result.error());
  inv.resolve_ordered(*result);
}

core::Task<void> cmd_pindle_fetch(shell::Invocation inv) { return pindle_fetch_with(std::move(inv), {}); }

void cmd_get_video_config(const shell::Invocation& inv) {
  inv.resolve(gateway::video_config_view(gateway::video_config_path()));
}

void cmd_video_model_options(const shell::Invocation& inv) {
  inv.resolve(gateway::video_model_options(gateway::video_config_path()));
}

void cmd_set_video_config(const shell::Invocation& inv) {
  auto models = inv.required<core::Json>("models");
  if (!models) return inv.reject(models.error());
  if (!models->is_array()) return inv.reject(inv.invalid_arg("models", shell::invalid_type(*models, "a sequence")));
  std::vector<gateway::VideoModelInput> entries;
  for (const core::Json& m : *models) {
    if (!m.is_object()) return inv.reject(inv.invalid_arg("models", shell::invalid_type(m, "struct VideoModelInput")));
    auto text = [&](const char* key) {
      auto it = m.find(key);
      return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    entries.push_back({text("provider"), text("model"), text("name"), text("apiKey")});
  }
  answer_text(inv, gateway::set_video_config(gateway::video_config_path(), entries));
}

core::Task<void> test_video_model_with(shell::Invocation inv, ServiceEndpoints endpoints) {
  auto provider = inv.required<std::string>("provider");
  if (!provider) co_return inv.reject(provider.error());
  auto model = inv.required<std::string>("model");
  if (!model) co_return inv.reject(model.error());
  auto key = inv.optional<std::string>("apiKey");
  if (!key) co_return inv.reject(key.error());
  auto job = guarded([provider = std::move(*provider), model = std::move(*model), key = std::move(*key),
                      options = endpoints.video] {
    return gateway::test_video_model(gateway::video_config_path(), provider, model, key, options);
  });
  auto result = co_await core::run_blocking(std::move(job));
  answer_text(inv, result);
}

core::Task<void> cmd_test_video_model(shell::Invocation inv) { return test_video_model_with(std::move(inv), {}); }

}  // namespace ostrel::app
