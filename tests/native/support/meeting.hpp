#pragma once
// A meeting of two threads that block (no runtime wait): each party returns true once both
// are inside at the same moment, false when the other did not arrive within `timeout`. Work
// meant to overlap meets here; run one after the other, it fails instead of hanging.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelvo::testing {

class BlockingMeeting {
 public:
  explicit BlockingMeeting(int parties = 2) : parties_(parties) {}

  bool enter_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(m_);
    ++inside_;
    cv_.notify_all();
    return cv_.wait_for(lock, timeout, [&] { return inside_ >= parties_; });
  }

 private:
  const int parties_;
  std::mutex m_;
  std::condition_variable cv_;
  int inside_ = 0;
};

}  // namespace kelvo::testing
