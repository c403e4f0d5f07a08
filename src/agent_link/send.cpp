#include "agent_link/agent_link.h"
#include "agent_link/internal.h"

#include "brindlex/ws/ws.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"

#include <fmt/format.h>

#include <algorithm>

namespace ostrel::agent_link {

namespace {

// Every code point has the Unicode White_Space property (an empty text too).
bool only_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) return false;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!core::is_unicode_space(cp)) return false;
    i += len;
  }
  return true;
}

bool queued_with_id(LinkEntry& entry, const std::optional<std::string>& id) {
  if (!id) return false;
  return std::any_of(entry.queue.begin(), entry.queue.end(),
                     [&](const QueuedMessage& m) { return m.client_msg_id == id; });
}

SendResult queued(std::uint64_t length) { return SendResult{false, length}; }

Task<SendTry> append_and_flush(EntryHandle entry, std::string content, std::optional<std::string> client_msg_id) {
  {
    std::lock_guard lock(entry->queue_mutex);
    if (entry->retired.load()) co_return std::nullopt;
    if (!queued_with_id(*entry, client_msg_id)) {
      if (entry->queue.size() >= kMaxQueued) co_return std::unexpected(queue_full_error());
      entry->queue.push_back({std::move(content), std::move(client_msg_id), entry->next_seq.fetch_add(1)});
    }
  }
  (void)co_await flush_offline_queue(entry);
  co_return queued(link_queue_len(*entry));
}

SendTry put_back(LinkEntry& entry, std::string content, std::optional<std::string> client_msg_id,
                 const brindlex::WsError& error) {
  log::warn(kLog, "bq: 发送失败，消息放回队首（返回 queued）：{}", brindlex::fmt_ws_error(error));
  std::lock_guard lock(entry.queue_mutex);
  if (entry.retired.load()) return std::nullopt;
  if (!queued_with_id(entry, client_msg_id)) {
    entry.queue.push_front({std::move(content), std::move(client_msg_id), entry.next_seq.fetch_add(1)});
  }
  return queued(entry.queue.size());
}

}  // namespace

std::optional<LinkError> send_refusal(std::string_view content) {
  if (only_white_space(content)) return link_error_new("empty-content", "消息内容为空", "输入一些内容再发送。");
  if (content.size() > kMaxSendBytes) {
    return link_error_new("too-long", fmt::format("内容太长（{} 字节，上限 {} 字节）", content.size(), kMaxSendBytes),
                          "请拆分后分次发送；不会自动分段（分段会变成多个独立回合）。");
  }
  return std::nullopt;
}

Task<SendTry> link_send(EntryHandle entry, std::string content, std::optional<std::string> client_msg_id) {
  if (client_msg_id) {
    bool sent_before = false;
    {
      std::lock_guard lock(entry->recent_mutex);
      purge_client_ids(*entry, entry->steady_now());
      sent_before = entry->recent_client_ids.contains(*client_msg_id);
    }
    if (sent_before) co_return SendResult{true, link_queue_len(*entry)};
    bool waiting = false;
    {
      std::lock_guard lock(entry->queue_mutex);
      waiting = queued_with_id(*entry, client_msg_id);
    }
    if (waiting) co_return queued(link_queue_len(*entry));
  }
  if (link_queue_len(*entry) != 0)
    co_return co_await append_and_flush(entry, std::move(content), std::move(client_msg_id));

  co_await entry->conn.lock();
  AsyncLock held(entry->conn);
  // Messages queued meanwhile go first: this one must not overtake them.
  if (!entry->session || link_queue_len(*entry) != 0) {
    held.release();
    co_return co_await append_and_flush(entry, std::move(content), std::move(client_msg_id));
  }
  if (session_ended(*entry->session)) {
    entry->session.reset();
    held.release();
    co_return put_back(*entry, std::move(content), std::move(client_msg_id),
                       brindlex::WsError{brindlex::WsError::Kind::ConnectionClosed, 0, {}});
  }
  std::string frame_text = content;
  auto sent = co_await entry->send_message(*entry->session, std::move(frame_text));
  if (sent) entry->carried.store(true);
  held.release();
  if (!sent) co_return put_back(*entry, std::move(content), std::move(client_msg_id), sent.error());
  entry->last_used_ms->store(core::wall_clock_ms());
  remember_sent_client_id(*entry, client_msg_id);
  co_return SendResult{true, 0};
}

Task<std::optional<std::string>> link_current_server_session(EntryHandle entry) {
  co_await entry->conn.lock();
  AsyncLock held(entry->conn);
  if (!entry->session || session_ended(*entry->session) || entry->session->server_session_id.empty()) {
    co_return std::nullopt;
  }
  co_return entry->session->server_session_id;
}

}  // namespace ostrel::agent_link
