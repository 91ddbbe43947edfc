/*
 * Posting, closing checks and the finish signal that need no message type. State changes under
 * `m_`, while waiters are collected there and woken after it is released.
 */
#include "actor/mailbox.hpp"

namespace kelvo::actor::detail {

bool InboxBase::post_system(SystemMessage message) {
  if (forked_away()) return false;
  Waiter w;
  {
    std::unique_lock lock(m_);
    if (closed_) {
      lock.unlock();
      return false;  // `message` is released here, unlocked
    }
    system_.push(std::move(message));
    // Taking the reader removes it from the list, so a second post before the cell parks again
    // wakes nobody.
    w = take_reader();
  }
  wake(std::move(w));
  return true;
}

bool InboxBase::is_closed() const {
  if (forked_away()) return true;
  std::lock_guard lock(m_);
  return closed_;
}

bool InboxBase::is_finished() const {
  std::lock_guard lock(m_);
  return finished_;
}

Task<bool> InboxBase::wait_finished(std::shared_ptr<InboxBase> inbox) {
  // Read before `inbox` is moved into park, as argument evaluation order is unspecified.
  InboxBase* raw = inbox.get();
  Wake w = co_await runtime::detail::park<Wake>(std::move(inbox), raw->m_, raw->finish_waiters_,
                                       [raw]() -> std::optional<Wake> {
                                         if (raw->finished_) return Wake{};
                                         return std::nullopt;
                                       });
  co_return !w.ec;
}

void InboxBase::mark_finished() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(m_);
    // A repeated call ends here and wakes no one.
    if (finished_) return;
    finished_ = true;
    waiters = finish_waiters_.take_all();
  }
  runtime::detail::wake_all(waiters, [] { return Wake{}; });
}

}  // namespace kelvo::actor::detail
