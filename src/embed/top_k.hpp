#pragma once
// The first k entries of a ranking without sorting everything.
//
// A ranking here is always the stable sort of (key, position) pairs, highest key first, in
// which a comes before b exactly when a.key > b.key: equal keys keep input order, and a NaN
// key compares equal to everything. rank_stable() is that definition, written out. TopK
// gives the same first k for keys fed in increasing position order while keeping only k
// of them (a bounded heap whose top is the worst kept entry); it cannot order NaN keys the
// way the stable sort does, so it reports seeing one and the caller ranks with
// rank_stable() instead.
//
// top_k_of() puts the two together:
//
//   auto best = top_k_of<float>(k, [&](auto&& emit) {
//     for (std::size_t i = 0; i < scores.size(); ++i) emit(scores[i], i);
//   });
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace kelvo::embed {

template <class Key>
struct Ranked {
  Key key;
  std::size_t pos;

  friend bool operator==(const Ranked&, const Ranked&) = default;
};

template <class Key>
std::vector<Ranked<Key>> rank_stable(std::vector<Ranked<Key>> all, std::size_t k) {
  std::stable_sort(all.begin(), all.end(), [](const Ranked<Key>& a, const Ranked<Key>& b) { return a.key > b.key; });
  if (all.size() > k) all.resize(k);
  return all;
}

template <class Key>
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k) { heap_.reserve(k); }

  // Positions must increase from one call to the next.
  void push(Key key, std::size_t pos) {
    if constexpr (std::is_floating_point_v<Key>) {
      if (std::isnan(key)) {
        saw_nan_ = true;
        return;
      }
    }
    if (k_ == 0) return;
    if (heap_.size() < k_) {
      heap_.push_back({key, pos});
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (key > heap_.front().key) {
      // A later entry with an equal key ranks after the kept one: only a higher key enters.
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = {key, pos};
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }

  // Whether push(key, pos) with a position after every pushed one would keep the entry; lets
  // a caller skip a whole run of keys that cannot enter.
  bool admits(Key key) const noexcept { return k_ != 0 && (heap_.size() < k_ || key > heap_.front().key); }

  // Only when this is true does take() differ from rank_stable over everything pushed.
  bool saw_nan() const noexcept { return saw_nan_; }
  // Highest key first, ties in position order.
  std::vector<Ranked<Key>> take() && {
    std::sort_heap(heap_.begin(), heap_.end(), better);
    return std::move(heap_);
  }

 private:
  // Heap order: the front is the entry every other kept one ranks before.
  static bool better(const Ranked<Key>& a, const Ranked<Key>& b) {
    return a.key > b.key || (a.key == b.key && a.pos < b.pos);
  }

  std::size_t k_;
  std::vector<Ranked<Key>> heap_;
  bool saw_nan_ = false;
};

// The first k of a ranking fed through several TopK, each given its own positions in
// increasing order and none a NaN key: every entry of the first k overall is among the first
// k of the TopK that saw it, and without NaN the ranking is a total order (key, then
// position), so sorting what they kept gives exactly the first k of one TopK fed everything.
template <class Key>
std::vector<Ranked<Key>> merge_top_k(std::vector<TopK<Key>>&& parts, std::size_t k) {
  std::vector<Ranked<Key>> all;
  for (TopK<Key>& part : parts) {
    std::vector<Ranked<Key>> kept = std::move(part).take();
    all.insert(all.end(), kept.begin(), kept.end());
  }
  std::sort(all.begin(), all.end(), [](const Ranked<Key>& a, const Ranked<Key>& b) {
    return a.key > b.key || (a.key == b.key && a.pos < b.pos);
  });
  if (all.size() > k) all.resize(k);
  return all;
}

// The first k of the ranking of what `each` feeds: each(emit) must call emit(key, pos) for
// every candidate in increasing pos order, the same way every time it is called. Called
// once, or twice when a NaN key needs the full stable sort.
template <class Key, class Each>
std::vector<Ranked<Key>> top_k_of(std::size_t k, Each&& each) {
  TopK<Key> top(k);
  each([&top](Key key, std::size_t pos) { top.push(key, pos); });
  if (!top.saw_nan()) return std::move(top).take();
  std::vector<Ranked<Key>> all;
  each([&all](Key key, std::size_t pos) { all.push_back({key, pos}); });
  return rank_stable(std::move(all), k);
}

}  // namespace kelvo::embed
