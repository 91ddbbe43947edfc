#pragma once
// How a cell reacts when its actor's handler fails: the supervisor strategy, the windowed
// restart limit, and the text a failure is known by.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::actor {

// Only these three; a value outside them acts as Stop.
enum class SupervisorDirective : std::uint8_t { Resume, Restart, Stop };

struct SupervisorStrategy {
  using Decider = std::function<SupervisorDirective(std::string_view failure)>;

  // Most supervised restarts allowed inside the window; absent: unlimited.
  std::optional<std::uint32_t> max_retries;
  // The window; absent: counted restarts never expire.
  std::optional<std::chrono::steady_clock::duration> within;
  // Chooses the reaction to a failure, given its text. Left empty, it answers Restart.
  Decider decider;
};

// A failure described the way an interpreter describes an exception: its qualifier (module),
// its name and its message. A handler that relays a guest's exception throws this so that the
// failure reads "module.Name: message".
class QualifiedFailure : public std::runtime_error {
 public:
  QualifiedFailure(std::string qualifier, std::string name, std::string message);
  const std::string& qualifier() const noexcept { return qualifier_; }
  const std::string& name() const noexcept { return name_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string qualifier_;
  std::string name_;
  std::string message_;
};

// The text of a failure that escaped a handler: "qualifier.Name: message" (or "Name: message"
// without a qualifier) for a QualifiedFailure; the message of any other exception or of a
// thrown string; otherwise (or when that message is empty) "actor panic".
std::string failure_text(std::exception_ptr failure);

// The instants of recent supervised restarts, oldest first.
class RestartLog {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether one more restart at `now` stays within `max_retries` inside `within`. Instants
  // older than the window (now minus the instant greater than `within`) are forgotten first;
  // an instant later than `now` counts as no time elapsed and stays. An admitted restart is
  // recorded; `retries` receives the number of restarts counted before this one either way.
  bool admit(Clock::time_point now, std::uint32_t max_retries, std::optional<Clock::duration> within,
             std::size_t& retries);

  std::size_t size() const noexcept { return times_.size(); }

 private:
  // Short (at most max_retries long) and empty for most actors, which never fail: a vector
  // costs nothing until the first restart.
  std::vector<Clock::time_point> times_;
};

}  // namespace kelvo::actor
