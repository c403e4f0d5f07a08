#include "canvas_frames/commands.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <fmt/format.h>

#include "brindlex/gateway_api.h"
#include "canvas_frames/canvas_daemon.h"
#include "canvas_frames/canvas_events.h"
#include "core/runtime.h"
#include "shell/shell.h"

namespace ostrel::canvas_frames {

namespace cf = ostrel::canvas_frames;

void cmd_canvas_event_record(const shell::Invocation& inv) {
  auto id = inv.required<std::string>("canvasId");
  if (!id) return inv.reject(id.error());
  auto kind = inv.required<std::string>("kind");
  if (!kind) return inv.reject(kind.error());
  auto data = inv.required<core::Json>("data");
  if (!data) return inv.reject(data.error());
  if (auto recorded = cf::record_canvas_event(*id, *kind, *data); !recorded) return inv.reject(recorded.error());
  inv.resolve(nullptr);
}

void cmd_canvas_settings_read(const shell::Invocation& inv) {
  auto id = inv.required<std::string>("canvasId");
  if (!id) return inv.reject(id.error());
  auto settings = cf::read_canvas_settings(*id);
  if (!settings) return inv.reject(settings.error());
  inv.resolve(std::move(*settings));
}

void cmd_canvas_api(const shell::Invocation& inv) {
  auto path = inv.required<std::string>("path");
  if (!path) return inv.reject(path.error());
  auto method = inv.optional<std::string>("method");
  if (!method) return inv.reject(method.error());
  auto body = inv.optional<std::string>("body");
  if (!body) return inv.reject(body.error());
  // The request is blocking HTTP: it runs on the blocking pool, never on the caller.
  boost::asio::post(core::runtime().blocking_pool(),
                    [inv, path = std::move(*path), method = std::move(*method), body = std::move(*body)]() mutable {
                      try {
                        auto answer = cf::canvas_api(brindlex::gateway_api_of(inv.app()), path, std::move(method), std::move(body));
                        if (!answer) return inv.reject(answer.error());
                        inv.resolve(cf::canvas_api_answer_json(*answer));
                      } catch (const std::exception& e) {
                        inv.reject(fmt::format("canvas_api 失败：{}", e.what()));
                      }
                    });
}

}  // namespace ostrel::canvas_frames
