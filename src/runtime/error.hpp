#pragma once
// Error values of the async kit: one error category for every failure the kit reports, and
// the outcome of a task that ended without a result.
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace kelvo::runtime {

enum class runtime_errc {
  closed = 1,                  // every peer of a channel is gone
  empty,                       // nothing to receive right now
  full,                        // a bounded channel has no room right now
  lagged,                      // a broadcast receiver fell behind and lost items
  timed_out,                   // a deadline elapsed first
  cancelled,                   // a task was aborted (or its runtime went away)
  panicked,                    // an exception escaped a task's body
  blocking_on_runtime_thread,  // a blocking wait was attempted on a thread that drives a runtime
  already_joined,              // a join handle's outcome was already taken
  no_task,                     // a join handle that holds no task
  capacity_zero,               // a broadcast channel of capacity 0
  capacity_overflow,           // a broadcast channel too large to index
};

}  // namespace kelvo::runtime

namespace boost::system {
template <>
struct is_error_code_enum<kelvo::runtime::runtime_errc> : std::true_type {};
}  // namespace boost::system

namespace kelvo::runtime {

const boost::system::error_category& runtime_category() noexcept;

inline boost::system::error_code make_error_code(runtime_errc e) noexcept {
  return {static_cast<int>(e), runtime_category()};
}

// How a task that was joined (or blocked on) ended without producing its value.
class JoinError {
 public:
  JoinError() = default;
  JoinError(boost::system::error_code code, std::uint64_t task_id, std::string panic_message = {})
      : code_(code), task_id_(task_id), panic_message_(std::move(panic_message)) {}

  const boost::system::error_code& code() const noexcept { return code_; }
  std::uint64_t task_id() const noexcept { return task_id_; }
  bool is_cancelled() const noexcept { return code_ == runtime_errc::cancelled; }
  bool is_panic() const noexcept { return code_ == runtime_errc::panicked; }
  // The text of the exception that escaped the task (empty unless is_panic()).
  const std::string& panic_message() const noexcept { return panic_message_; }
  // One line describing the ending, naming the task: "task 7 was cancelled",
  // "task 7 panicked: <message>", or the kit's own message for other failures.
  std::string to_string() const;

 private:
  boost::system::error_code code_;
  std::uint64_t task_id_ = 0;
  std::string panic_message_;
};

// Lets result<T, JoinError>::value() throw like result<T>::value() does.
[[noreturn]] void throw_exception_from_error(const JoinError& e, const boost::source_location& loc);

template <class T>
using JoinResult = boost::system::result<T, JoinError>;

// A result in its error state, even when its value type could itself be built from the error
// (result<result<X>>, result<error_code>...).
template <class R, class E>
R failed(E&& e) {
  return R(boost::system::in_place_error, std::forward<E>(e));
}

}  // namespace kelvo::runtime

