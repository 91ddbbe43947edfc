#pragma once
// The two queues of one actor, kept in one record: the system queue of control messages and
// the mailbox of envelopes. Both are unbounded and first-in first-out, accept appends from any
// thread without waiting, and have one reader, the actor's cell.
//
// Invariants (every member is guarded by `m_`):
//   - Appends succeed until the cell closes the record; from then on both queues refuse
//     appends and the sender keeps (and releases) what it tried to append.
//   - Closing hands every queued item to the cell in one step, so an item is either handled,
//     or handed back on close, never both and never lost.
//   - take() prefers the system queue: a waiting control message always goes before a waiting
//     envelope.
//   - At most one waiter is parked on `reader_`: the cell, when both queues are empty.
//   - `finished_` is set once, after the close, when the cell has released its actor; waiters
//     for it are woken then.
// Items are released outside `m_`: releasing one may run arbitrary destructors (a reply
// channel closing, a reference dropping).
//
// In a child of fork() the actor's cell does not run (its runtime's threads stayed in the
// parent): the record counts as closed there, checked before `m_` (which a thread of the
// parent may have held), so that a sender learns it at once instead of waiting forever.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "actor/detail/fifo.hpp"
#include "actor/message.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/fork.hpp"
#include "runtime/task.hpp"

namespace kelvo::actor::detail {

using runtime::detail::Wake;
using runtime::detail::WaitList;

// The type-independent half: the system queue, closing, and the end of the actor.
class InboxBase {
 public:
  InboxBase() = default;
  InboxBase(const InboxBase&) = delete;
  InboxBase& operator=(const InboxBase&) = delete;
  virtual ~InboxBase() = default;

  // Appends a control message and wakes the cell; false when closed (the message is released
  // before returning).
  bool post_system(SystemMessage message);

  bool is_closed() const;
  bool is_finished() const;

  // Completes once the actor has ended (at once if it has): true, or false when the wait
  // was cancelled first.
  static Task<bool> wait_finished(std::shared_ptr<InboxBase> inbox);

  // Called by the cell as its very last step.
  void mark_finished();

 protected:
  using Waiter = std::shared_ptr<runtime::detail::Waiter<Wake>>;
  // Under `m_`: the parked reader, to be woken once `m_` is released.
  Waiter take_reader() { return reader_.pop_front(); }
  static void wake(Waiter w) {
    if (w) w->wake(Wake{});
  }
  // True in a child of fork() (see above).
  bool forked_away() const noexcept { return generation_ != runtime::fork_generation(); }

  const std::uint64_t generation_ = runtime::fork_generation();
  mutable std::mutex m_;
  Fifo<SystemMessage> system_;
  bool closed_ = false;
  bool finished_ = false;
  WaitList<Wake> reader_;
  WaitList<Wake> finish_waiters_;
};

template <class M>
class Mailbox final : public InboxBase {
 public:
  using Item = std::variant<SystemMessage, Envelope<M>>;

  struct Leftovers {
    std::vector<SystemMessage> system;
    std::vector<Envelope<M>> mail;
  };

  // Appends `envelope` (moved from only on success) and wakes the cell; false when closed.
  bool post(Envelope<M>& envelope) {
    Waiter w;
    if (forked_away()) return false;
    {
      std::lock_guard lock(m_);
      if (closed_) return false;
      mail_.push(std::move(envelope));
      w = take_reader();
    }
    wake(std::move(w));
    return true;
  }

  // The next item, control messages first; nothing when both queues are empty.
  std::optional<Item> take() {
    std::lock_guard lock(m_);
    if (!system_.empty()) return Item(std::in_place_index<0>, system_.pop());
    if (!mail_.empty()) return Item(std::in_place_index<1>, mail_.pop());
    return std::nullopt;
  }

  // Parks the cell until an item is queued. Cancelled: operation_aborted, nothing consumed.
  static Task<Wake> wait(std::shared_ptr<Mailbox> self) {
    Mailbox* raw = self.get();
    return runtime::detail::park<Wake>(std::move(self), raw->m_, raw->reader_,
                                       [raw]() -> std::optional<Wake> {
                                         if (!raw->system_.empty() || !raw->mail_.empty() || raw->closed_)
                                           return Wake{};
                                         return std::nullopt;
                                       });
  }

  // Refuses every later append and hands back what is still queued.
  Leftovers close() {
    std::lock_guard lock(m_);
    closed_ = true;
    return Leftovers{system_.take_all(), mail_.take_all()};
  }

 private:
  Fifo<Envelope<M>> mail_;
};

}  // namespace kelvo::actor::detail
