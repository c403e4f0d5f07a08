#pragma once
// The shared request/response channel to the daemon: a slot for the connection's
// outgoing-frame queue and the table of requests waiting for their answer. Nothing in
// the program attaches a connection yet, so every call gives its not-connected answer;
// the request form, ids and waits are fixed so that a connector can be added later.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/json.h"

namespace ostrel::gateway_rpc {

// The bounded queue of frame texts a connection writes out.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // Waits for room; false when the queue is closed.
  bool push(std::string frame);
  // Waits for a frame; none once the queue is closed and drained.
  std::optional<std::string> pop();
  std::optional<std::string> pop_for(std::chrono::milliseconds limit);
  void close();
  bool closed() const;

 private:
  // The first frame, with the lock held; room is made for a waiting writer.
  std::optional<std::string> take_front();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> frames_;
  std::size_t capacity_;
  bool closed_ = false;
};

// A handle that feeds one queue; when the last copy of the shared handle goes, the queue
// closes and its reader wakes.
class FrameSender {
 public:
  explicit FrameSender(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;
  ~FrameSender() { queue_->close(); }
  bool send(std::string frame) const { return queue_->push(std::move(frame)); }

 private:
  std::shared_ptr<FrameQueue> queue_;
};

class GatewayClient {
 public:
  // Where a connector puts its queue's sender.
  void attach(std::shared_ptr<FrameSender> sender);
  // Empties the slot; pending waits end by their own time-outs.
  void detach();

  // Sends {"id","method","params","type":"req"} without waiting: {"id", "sent": true},
  // or "not connected" / "channel closed".
  std::expected<core::Json, std::string> send(std::string_view method, const core::Json& params);
  // Sends and waits `seconds` (counted from the moment the frame is queued) for the answer
  // with the request's id. Errors: "Gateway not connected", "Send failed: channel closed",
  // "RPC timeout after {}s", "RPC channel closed".
  std::expected<core::Json, std::string> call(std::string_view method, const core::Json& params,
                                              std::chrono::seconds timeout);

  // For the connector: hands an answer frame to the request waiting under its `id`;
  // false when nobody waits for it.
  bool deliver(const core::Json& answer);
  std::size_t pending_count() const;

 private:
  std::shared_ptr<FrameSender> sender() const;
  void forget(const std::string& id);

  mutable std::shared_mutex slot_lock_;
  std::shared_ptr<FrameSender> sender_;
  mutable std::shared_mutex pending_lock_;
  std::map<std::string, std::shared_ptr<std::promise<core::Json>>> pending_;
};

// {"id","method","params","type":"req"} as compact text.
std::string request_frame(std::string_view id, std::string_view method, const core::Json& params);

// The enterprise-messaging channel's status: the `payload` member of the daemon's answer
// to "channels.status", or null.
std::expected<core::Json, std::string> wecom_status(GatewayClient& client,
                                                    std::chrono::seconds timeout = std::chrono::seconds(8));

// The connect command's note in the log: info level on the first call of the process,
// debug afterwards.
void log_connect_not_available();

}  // namespace ostrel::gateway_rpc
