/*
 * Awaits the blocking daemon start through run_blocking and replays canvas frames only when that
 * start succeeded.
 */
#include "gateway_startup.h"

#include "brindlex/runtime.h"
#include "canvas_frames/canvas_daemon.h"
#include "core/log.h"
#include "gateway/runtime_ensure.h"

namespace ostrel::app {

namespace {
constexpr std::string_view kTarget = "ostrelai_lib";
}

core::Task<void> gateway_startup() {
  auto running = co_await core::run_blocking([] { return gateway::ensure_gateway_running(); });
  if (running) {
    co_await canvas_frames::replay_canvas_frames(*running);
    co_return;
  }
  // Without a key the runtime cannot be expected to start, so this case is logged as information
  // and not as a warning.
  if (brindlex::runtime_needs_key()) {
    log::info(kTarget, "启动时未拉起运行时：{}（等待填写 API Key）", running.error());
  } else {
    log::warn(kTarget, "启动时拉起运行时失败（不致命）: {}", running.error());
  }
}

}  // namespace ostrel::app
