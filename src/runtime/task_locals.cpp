/*
 * Stores values in a shared vector that is never changed once published, and keeps one current set
 * per thread, which LocalsScope swaps.
 */
#include "runtime/task_locals.hpp"

#include <algorithm>

namespace kelvo::runtime {
namespace {
thread_local TaskLocals tl_current;
}  // namespace

TaskLocals TaskLocals::with(const void* key, std::shared_ptr<void> value) const {
  auto next = std::make_shared<Entries>();
  if (entries_) {
    next->reserve(entries_->size() + 1);
    // Dropping the old entry keeps keys unique, so get can stop at its first match.
    for (const auto& e : *entries_)
      if (e.first != key) next->push_back(e);
  }
  next->emplace_back(key, std::move(value));
  TaskLocals out;
  out.entries_ = std::move(next);
  return out;
}

std::shared_ptr<void> TaskLocals::get(const void* key) const {
  if (!entries_) return nullptr;
  auto it = std::find_if(entries_->begin(), entries_->end(),
                         [key](const auto& e) { return e.first == key; });
  return it == entries_->end() ? nullptr : it->second;
}

const TaskLocals& current_locals() noexcept { return tl_current; }

LocalsScope::LocalsScope(TaskLocals locals) noexcept : previous_(std::move(tl_current)) {
  tl_current = std::move(locals);
}

// Scopes must end on their own thread in reverse order, or a stale set returns.
LocalsScope::~LocalsScope() { tl_current = std::move(previous_); }

}  // namespace kelvo::runtime
