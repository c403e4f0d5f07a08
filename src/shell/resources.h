#pragma once
// Objects the page refers to by a numeric id between calls (an HTTP request and its
// body, a clipboard image). Closed by the page or dropped when their window goes.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace ostrel::shell {

class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  std::uint64_t add(std::shared_ptr<Resource> resource) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = next_++;
    items_[id] = std::move(resource);
    return id;
  }
  template <typename T>
  std::shared_ptr<T> get(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  bool close(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return items_.erase(id) > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Resource>> items_;
  std::uint64_t next_ = 1;
};

}  // namespace ostrel::shell
