#pragma once
// Values that travel with a task and with every task it spawns (for instance the caller's
// event loop and context when the call came from Python). The set is immutable: adding a value
// makes a new set, so a child can never change what its parent sees.
#include <memory>
#include <utility>
#include <vector>

namespace kelvo::runtime {

// A typed key. Its identity is its address, so declare keys with static storage duration.
template <class T>
class TaskLocal {
 public:
  TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;
  const void* id() const noexcept { return this; }
};

class TaskLocals {
 public:
  TaskLocals() = default;

  // A copy of this set in which `key` maps to `value` (replacing an earlier value).
  TaskLocals with(const void* key, std::shared_ptr<void> value) const;
  template <class T>
  TaskLocals with(const TaskLocal<T>& key, std::shared_ptr<T> value) const {
    return with(key.id(), std::static_pointer_cast<void>(std::move(value)));
  }

  // The value under `key`, or null.
  std::shared_ptr<void> get(const void* key) const;
  template <class T>
  std::shared_ptr<T> get(const TaskLocal<T>& key) const {
    return std::static_pointer_cast<T>(get(key.id()));
  }

  bool empty() const noexcept { return !entries_ || entries_->empty(); }
  // Two sets are the same when they share storage (the identity that matters to executors).
  friend bool operator==(const TaskLocals& a, const TaskLocals& b) noexcept {
    return a.entries_ == b.entries_;
  }

 private:
  using Entries = std::vector<std::pair<const void*, std::shared_ptr<void>>>;
  std::shared_ptr<const Entries> entries_;
};

// The values of the task running on this thread (empty outside tasks, unless a LocalsScope
// installed some).
const TaskLocals& current_locals() noexcept;

// Installs a set of values on this thread for the scope's lifetime, restoring the previous set.
class LocalsScope {
 public:
  explicit LocalsScope(TaskLocals locals) noexcept;
  ~LocalsScope();
  LocalsScope(const LocalsScope&) = delete;
  LocalsScope& operator=(const LocalsScope&) = delete;

 private:
  TaskLocals previous_;
};

}  // namespace kelvo::runtime
