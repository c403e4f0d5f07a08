#include "gateway_rpc/rpc.h"

#include <fmt/format.h>

#include <atomic>

#include "core/crypto.h"
#include "core/log.h"
#include "core/try.h"

namespace ostrel::gateway_rpc {

using core::Json;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::gateway::rpc";

std::atomic<bool> g_connect_logged{false};

}  // namespace

bool FrameQueue::push(std::string frame) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || frames_.size() < capacity_; });
  if (closed_) return false;
  frames_.push_back(std::move(frame));
  changed_.notify_all();
  return true;
}

std::optional<std::string> FrameQueue::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !frames_.empty(); });
  return take_front();
}

std::optional<std::string> FrameQueue::pop_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return closed_ || !frames_.empty(); })) return std::nullopt;
  return take_front();
}

std::optional<std::string> FrameQueue::take_front() {
  if (frames_.empty()) return std::nullopt;
  std::string frame = std::move(frames_.front());
  frames_.pop_front();
  changed_.notify_all();
  return frame;
}

void FrameQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool FrameQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::string request_frame(std::string_view id, std::string_view method, const Json& params) {
  return Json{{"type", "req"}, {"id", id}, {"method", method}, {"params", params}}.dump(-1, ' ', false,
                                                                                        Json::error_handler_t::replace);
}

void GatewayClient::attach(std::shared_ptr<FrameSender> sender) {
  std::unique_lock lock(slot_lock_);
  sender_ = std::move(sender);
}

void GatewayClient::detach() {
  std::shared_ptr<FrameSender> dropped;
  {
    std::unique_lock lock(slot_lock_);
    dropped = std::move(sender_);
  }
}

std::shared_ptr<FrameSender> GatewayClient::sender() const {
  std::shared_lock lock(slot_lock_);
  return sender_;
}

void GatewayClient::forget(const std::string& id) {
  std::unique_lock lock(pending_lock_);
  pending_.erase(id);
}

std::expected<Json, std::string> GatewayClient::send(std::string_view method, const Json& params) {
  auto handle = sender();
  if (!handle) return std::unexpected(std::string("not connected"));
  std::string id = core::uuid_v4();
  if (!handle->send(request_frame(id, method, params))) return std::unexpected(std::string("channel closed"));
  return Json{{"id", id}, {"sent", true}};
}

std::expected<Json, std::string> GatewayClient::call(std::string_view method, const Json& params,
                                                     std::chrono::seconds timeout) {
  auto handle = sender();
  if (!handle) return std::unexpected(std::string("Gateway not connected"));
  std::string id = core::uuid_v4();
  auto completion = std::make_shared<std::promise<Json>>();
  auto answer = completion->get_future();
  {
    // Registered before the frame goes out, so a fast answer cannot be missed.
    std::unique_lock lock(pending_lock_);
    pending_[id] = std::move(completion);
  }
  if (!handle->send(request_frame(id, method, params))) {
    forget(id);
    return std::unexpected(std::string("Send failed: channel closed"));
  }
  handle.reset();
  log::info(kLog, "gateway_rpc_wait: sent req id={} method={}", id, method);
  if (answer.wait_until(std::chrono::steady_clock::now() + timeout) != std::future_status::ready) {
    forget(id);
    return std::unexpected(fmt::format("RPC timeout after {}s", timeout.count()));
  }
  try {
    Json value = answer.get();
    log::info(kLog, "gateway_rpc_wait: got response for id={}", id);
    return value;
  } catch (const std::future_error&) {
    forget(id);
    return std::unexpected(std::string("RPC channel closed"));
  }
}

bool GatewayClient::deliver(const Json& answer) {
  if (!answer.is_object()) return false;
  auto id = answer.find("id");
  if (id == answer.end() || !id->is_string()) return false;
  std::shared_ptr<std::promise<Json>> completion;
  {
    std::unique_lock lock(pending_lock_);
    auto it = pending_.find(id->get<std::string>());
    if (it == pending_.end()) return false;
    completion = std::move(it->second);
    pending_.erase(it);
  }
  completion->set_value(answer);
  return true;
}

std::size_t GatewayClient::pending_count() const {
  std::shared_lock lock(pending_lock_);
  return pending_.size();
}

std::expected<Json, std::string> wecom_status(GatewayClient& client, std::chrono::seconds timeout) {
  OSTREL_TRY(answer, client.call("channels.status", Json{{"channel", "wecom"}}, timeout));
  if (answer->is_object()) {
    if (auto it = answer->find("payload"); it != answer->end()) return *it;
  }
  return Json(nullptr);
}

void log_connect_not_available() {
  if (!g_connect_logged.exchange(true)) {
    log::info(kLog, "connect_gateway: 运行时未接入（Z2-04），本次不发起任何连接");
  } else {
    log::debug(kLog, "connect_gateway: 运行时仍未接入（Z2-04），跳过连接");
  }
}

}  // namespace ostrel::gateway_rpc
