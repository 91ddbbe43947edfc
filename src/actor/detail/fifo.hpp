#pragma once
// The storage of one actor queue: first in, first out, with no allocation while empty (an idle
// actor costs nothing here) and its memory handed back once a flood has drained.
#include <cstddef>
#include <utility>
#include <vector>

namespace kelvo::actor::detail {

template <class T>
class Fifo {
 public:
  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }

  void push(T&& value) { items_.push_back(std::move(value)); }

  // Precondition: !empty().
  T pop() {
    T value = std::move(items_[head_]);
    ++head_;
    if (head_ == items_.size()) {
      reset();
    } else if (head_ >= kCompactFrom && head_ * 2 >= items_.size()) {
      // Moves at most as many items as were popped since the last compaction: O(1) amortised.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return value;
  }

  // Every queued item in order; the queue is empty afterwards.
  std::vector<T> take_all() {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    std::vector<T> out;
    out.swap(items_);
    return out;
  }

 private:
  static constexpr std::size_t kCompactFrom = 64;
  static constexpr std::size_t kKeepCapacity = 256;

  void reset() {
    head_ = 0;
    if (items_.capacity() > kKeepCapacity)
      std::vector<T>().swap(items_);
    else
      items_.clear();
  }

  std::vector<T> items_;
  std::size_t head_ = 0;
};

}  // namespace kelvo::actor::detail
