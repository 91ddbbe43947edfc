/*
 * Turns runtime error codes into text and a task's failed ending into an exception. A code pairs
 * its number with the one category object here, whose message() supplies the wording. JoinError
 * names the task for cancellation and panic, and the throwing helper passes that line on along
 * with the code, so a catcher can still compare codes.
 */
#include "runtime/error.hpp"

#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace kelvo::runtime {
namespace {

class RuntimeCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kelvo.runtime"; }
  std::string message(int ev) const override {
    switch (static_cast<runtime_errc>(ev)) {
      case runtime_errc::closed: return "channel closed";
      case runtime_errc::empty: return "channel empty";
      case runtime_errc::full: return "channel full";
      case runtime_errc::lagged: return "receiver lagged behind";
      case runtime_errc::timed_out: return "deadline has elapsed";
      case runtime_errc::cancelled: return "task was cancelled";
      case runtime_errc::panicked: return "task panicked";
      case runtime_errc::blocking_on_runtime_thread:
        return "cannot block a thread that drives a runtime; await the operation instead";
      case runtime_errc::already_joined: return "task was already joined";
      case runtime_errc::no_task: return "join handle holds no task";
      case runtime_errc::capacity_zero: return "broadcast channel capacity cannot be zero";
      case runtime_errc::capacity_overflow:
        return "broadcast channel capacity exceeded `usize::MAX / 2`";
    }
    // Reached by a number outside the enum, such as 0, since the switch has no default.
    return "unknown runtime error";
  }
};

}  // namespace

const boost::system::error_category& runtime_category() noexcept {
  // This category has no id, so it compares by address: with a second instance, is_cancelled()
  // would be false for codes made from the other.
  static const RuntimeCategory category;
  return category;
}

std::string JoinError::to_string() const {
  if (is_cancelled()) return "task " + std::to_string(task_id_) + " was cancelled";
  if (is_panic()) return "task " + std::to_string(task_id_) + " panicked: " + panic_message_;
  return code_.message();
}

void throw_exception_from_error(const JoinError& e, const boost::source_location& loc) {
  boost::throw_exception(boost::system::system_error(e.code(), e.to_string()), loc);
}

}  // namespace kelvo::runtime
