/*
 * Serves stored contents over HTTP/1.1 from a loopback port picked by the kernel, with one
 * acceptor thread and one worker thread per connection. A worker reads the request head, takes at
 * most one queued fault, copies the content, logs the request and then answers. Files, faults,
 * log, open sockets and the stop flag share one mutex, which is released before bytes are sent.
 * Destruction stops the acceptor first, then wakes and joins the workers, since both kinds of
 * thread use the object.
 */
#pragma once
// A loopback file server for the speech downloads: GET and HEAD with Content-Length,
// byte ranges (206 with Content-Range, 416 past the end), and per-path faults queued by
// the test (a status, a wrong HEAD length, 200 to a range, a body that ends or stalls
// after k bytes). One request per connection; every request is logged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

// One request consumes the whole fault, even when its fields do not apply: a head_length taken by
// a GET changes nothing. A nonzero status wins over the other fields and over a missing file. With
// both body limits set, end_after cuts first and stall_after counts within what is left.
struct DistFault {
  int status = 0;                                // answer this status with no body
  std::optional<std::uint64_t> head_length;      // HEAD announces this length
  bool ignore_range = false;                     // 200 with the whole file to a Range
  std::optional<std::uint64_t> end_after;        // close after this many body bytes
  std::optional<std::uint64_t> stall_after;      // go silent after this many body bytes
  std::chrono::milliseconds stall_for{600'000};  // ... for this long (or until the server stops)
  std::optional<std::string> content_range;      // a 206 that names this range instead
};

// The header fields hold the value without leading spaces, such as "bytes=1000-", and are empty
// when the client did not send that header.
struct DistLogLine {
  std::string method, path, range, accept_encoding, user_agent;
  int status = 0;
};

class DistServer {
 public:
  DistServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    // The address was bound with port 0, so the port actually assigned has to be read back before
    // url() can name it.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~DistServer() {
    {
      // Setting the flag under the mutex means a worker entering its stall either sees it in the
      // wait's predicate or gets the notification.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joined before workers_ is taken, so no further worker can be added behind the destructor's
    // back.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      // Shut down, not closed: this ends a blocked recv or send, and the worker still closes its
      // own descriptor in finish().
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      workers = std::move(workers_);
    }
    // The joins run without the lock because each worker needs the mutex in finish() before it can
    // end.
    for (auto& t : workers) t.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Replaces earlier content of the path; an answer already under way keeps the copy it took.
  void put(const std::string& path, std::string content) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(content);
  }
  // Faults for the next requests of `method` ("*" any) on `path`, one each, in order.
  void fault(const std::string& method, const std::string& path, DistFault f) {
    std::lock_guard lock(mutex_);
    faults_[method + " " + path].push_back(std::move(f));
  }
  std::vector<DistLogLine> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<DistLogLine> log_of(const std::string& method) const {
    std::vector<DistLogLine> out;
    // log() takes the mutex itself and returns a copy, so locking here as well would deadlock on
    // the non-recursive mutex.
    for (auto& l : log()) {
      if (l.method == method) out.push_back(l);
    }
    return out;
  }
  void clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mutex_);
      // Catches a connection accepted just as the destructor set the flag, before a worker exists
      // for it.
      if (stopping_) {
        ::close(c);
        return;
      }
      // The lock is held until the worker is stored, so finish() cannot erase the descriptor
      // before it is listed.
      open_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that hung up
  // into a false result instead of a SIGPIPE that would end the test process.
  static bool send_all(int c, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Compares names without regard to case and returns the first match, or an empty string. The
  // search starts after the first line break, so the request line is skipped.
  static std::string header(const std::string& head, const std::string& name) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      std::size_t colon = head.find(':', pos);
      std::size_t end = head.find("\r\n", pos);
      // Without this check a line lacking a colon would borrow the colon of a later line.
      if (colon == std::string::npos || colon > end) continue;
      std::string n = head.substr(pos, colon - pos);
      bool same = n.size() == name.size();
      for (std::size_t i = 0; same && i < n.size(); ++i) same = std::tolower(n[i]) == std::tolower(name[i]);
      if (same) {
        // The last header line has no line break after it, so end is npos there and substr simply
        // runs to the end of the head.
        std::string v = head.substr(colon + 1, end - colon - 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        return v;
      }
    }
    return {};
  }

  void serve(int c) {
    std::string buf;
    char chunk[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      // A client that leaves before its head is complete is not logged and uses up no fault.
      if (n <= 0) return finish(c);
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string head = buf.substr(0, buf.find("\r\n\r\n"));
    const std::string first = head.substr(0, head.find("\r\n"));
    const std::string method = first.substr(0, first.find(' '));
    const std::size_t p1 = first.find(' ') + 1;
    const std::string path = first.substr(p1, first.find(' ', p1) - p1);
    DistLogLine line{method, path, header(head, "Range"), header(head, "Accept-Encoding"), header(head, "User-Agent")};

    std::optional<DistFault> f;
    std::optional<std::string> content;
    {
      std::lock_guard lock(mutex_);
      // The queue for the exact method goes first; once it yields a fault, the "*" queue is left
      // untouched for a later request.
      for (const std::string& key : {method + " " + path, "* " + path}) {
        auto it = faults_.find(key);
        if (!f && it != faults_.end() && !it->second.empty()) {
          f = it->second.front();
          it->second.pop_front();
        }
      }
      if (auto it = files_.find(path); it != files_.end()) content = it->second;
    }
    auto respond = [&](int status, const std::string& reason, std::vector<std::string> headers, std::string_view body,
                       std::uint64_t length) {
      line.status = status;
      {
        // Logged before the first byte goes out, so a client that has its answer will find the
        // request in log().
        std::lock_guard lock(mutex_);
        log_.push_back(line);
      }
      std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
      for (auto& h : headers) out += h + "\r\n";
      out += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
      if (!send_all(c, out) || method == "HEAD") return;
      std::string_view rest = body;
      // Content-Length was already sent in full: with 300 bytes and end_after 100, the client is
      // promised 300 and sees the connection close after 100.
      if (f && f->end_after) rest = rest.substr(0, std::min<std::uint64_t>(*f->end_after, rest.size()));
      if (f && f->stall_after) {
        const std::size_t k = std::min<std::uint64_t>(*f->stall_after, rest.size());
        if (!send_all(c, rest.substr(0, k))) return;
        rest.remove_prefix(k);
        std::unique_lock lock(mutex_);
        // True means the server is stopping, so the rest is dropped; after a plain timeout the
        // remaining bytes are still sent.
        if (wake_.wait_for(lock, f->stall_for, [this] { return stopping_; })) return;
      }
      send_all(c, rest);
    };
    if (f && f->status != 0) {
      respond(f->status, "Fault", {}, "", 0);
    } else if (!content) {
      respond(404, "Not Found", {}, "", 0);
    } else {
      const std::uint64_t size = content->size();
      unsigned long long a = 0, b = size == 0 ? 0 : size - 1;
      // "bytes=100-" fills only a and gives 1, "bytes=100-199" gives 2, and no header gives 0,
      // which leads to a plain 200.
      const int parts = line.range.empty() ? 0 : std::sscanf(line.range.c_str(), "bytes=%llu-%llu", &a, &b);
      if (method == "HEAD") {
        respond(200, "OK", {}, "", f && f->head_length ? *f->head_length : size);
      } else if (parts >= 1 && !(f && f->ignore_range)) {
        if (a >= size) {
          respond(416, "Range Not Satisfiable", {"Content-Range: bytes */" + std::to_string(size)}, "", 0);
        } else {
          // An open or overlong end becomes the last byte: for size 300, "bytes=100-" gives b =
          // 299, a body of 200 bytes and "bytes 100-299/300".
          if (parts == 1 || b >= size) b = size - 1;
          std::string cr = f && f->content_range
                               ? *f->content_range
                               : "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(size);
          std::string_view body = std::string_view(*content).substr(a, b - a + 1);
          respond(206, "Partial Content", {"Content-Range: " + cr}, body, body.size());
        }
      } else {
        respond(200, "OK", {}, *content, size);
      }
    }
    finish(c);
  }

  void finish(int c) {
    // Erasing and closing under one lock keeps the destructor from shutting down a number the
    // system has already reused.
    std::lock_guard lock(mutex_);
    std::erase(open_, c);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  // Guards the members declared below it; mutable so that the const log() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<DistFault>> faults_;
  std::vector<DistLogLine> log_;
};

}  // namespace ostrel::test
