/*
 * Turns an escaped failure into text and decides whether another restart fits the limit. The log
 * holds only admitted restarts, so refused attempts never use up the window.
 */
#include "actor/supervisor.hpp"

#include <fmt/format.h>

namespace kelvo::actor {
namespace {

std::string qualified_text(const std::string& qualifier, const std::string& name, const std::string& message) {
  if (qualifier.empty()) return fmt::format("{}: {}", name, message);
  return fmt::format("{}.{}: {}", qualifier, name, message);
}

std::string or_default(std::string text) {
  if (text.empty()) return "actor panic";
  return text;
}

}  // namespace

QualifiedFailure::QualifiedFailure(std::string qualifier, std::string name, std::string message)
    : std::runtime_error(qualified_text(qualifier, name, message)),
      qualifier_(std::move(qualifier)),
      name_(std::move(name)),
      message_(std::move(message)) {}

std::string failure_text(std::exception_ptr failure) {
  if (!failure) return "actor panic";
  try {
    std::rethrow_exception(failure);
  } catch (const QualifiedFailure& e) {
    return qualified_text(e.qualifier(), e.name(), e.message());
  } catch (const std::exception& e) {
    return or_default(e.what());
  } catch (const std::string& s) {
    return or_default(s);
  } catch (const char* s) {
    return or_default(s ? std::string(s) : std::string());
  } catch (...) {
    return "actor panic";
  }
}

bool RestartLog::admit(Clock::time_point now, std::uint32_t max_retries, std::optional<Clock::duration> within,
                       std::size_t& retries) {
  if (within) {
    auto keep = times_.begin();
    while (keep != times_.end()) {
      auto elapsed = now > *keep ? now - *keep : Clock::duration::zero();
      // Instants are stored oldest first, so the first one inside the window ends the search. An
      // instant exactly `within` old still counts.
      if (elapsed <= *within) break;
      ++keep;
    }
    times_.erase(times_.begin(), keep);
  }
  retries = times_.size();
  // With max_retries 3 and three instants kept, `retries` is 3 and the restart is refused; with
  // max_retries 0 every restart is.
  if (retries + 1 > max_retries) return false;
  times_.push_back(now);
  return true;
}

}  // namespace kelvo::actor
