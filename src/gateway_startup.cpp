#include "gateway_startup.h"

#include "brindlex/runtime.h"
#include "core/log.h"
#include "gateway/runtime_ensure.h"

namespace ostrel::app {

namespace {
constexpr std::string_view kTarget = "ostrelai_lib";
}

core::Task<void> gateway_startup() {
  auto running = co_await core::run_blocking([] { return gateway::ensure_gateway_running(); });
  if (running) {
    // The canvas frames' replay belongs to the chat bridge area, which is not built yet.
    log::info(kTarget, "gateway_startup: 画布帧回放（replay_canvas_frames）尚未提供，跳过");
    co_return;
  }
  if (brindlex::runtime_needs_key()) {
    log::info(kTarget, "启动时未拉起运行时：{}（等待填写 API Key）", running.error());
  } else {
    log::warn(kTarget, "启动时拉起运行时失败（不致命）: {}", running.error());
  }
}

}  // namespace ostrel::app
