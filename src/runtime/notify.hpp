#pragma once
// Wakes tasks (or plain threads) waiting for a condition. notify_one wakes the longest waiter
// or, when nobody waits, stores one permit that the next wait consumes at once; notify_waiters
// wakes everyone waiting now and stores nothing.
#include <memory>
#include <mutex>

#include <boost/system/result.hpp>

#include "runtime/detail/wait_list.hpp"
#include "runtime/task.hpp"

namespace kelvo::runtime {

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  // Completes when notified. Cancelled: operation_aborted, and no notification is consumed.
  Task<boost::system::result<void>> notified();
  // The plain-thread wait. Refused on a runtime thread.
  boost::system::result<void> wait_blocking();

  struct State {
    std::mutex m;
    bool permit = false;
    detail::WaitList<detail::Wake> waiters;
  };

 private:
  std::shared_ptr<State> st_;
};

}  // namespace kelvo::runtime
