/*
 * Builds the isolator's errors, each pairing a kind that code can test with a text finished at
 * construction. Callers pass the system's message in, as nothing here reads errno. The last
 * function turns such an error into an exception.
 */
#include "coding_cli_isolator/isolator.hpp"

#include <stdexcept>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

namespace kelvo::coding_cli {

IsolatorError IsolatorError::spawn(std::string_view program, std::string_view error) {
  return IsolatorError(Kind::Spawn, fmt::format("spawn failed: {}: {}", program, error));
}
IsolatorError IsolatorError::io(std::string_view error) { return IsolatorError(Kind::Io, fmt::format("io error: {}", error)); }
IsolatorError IsolatorError::pty(std::string_view step, std::string_view error) {
  return IsolatorError(Kind::Pty, fmt::format("pty error: {}: {}", step, error));
}
IsolatorError IsolatorError::already_exited() { return IsolatorError(Kind::AlreadyExited, "process already exited"); }
IsolatorError IsolatorError::docker(std::string_view text) {
  return IsolatorError(Kind::Docker, fmt::format("docker error: {}", text));
}
IsolatorError IsolatorError::unsupported(std::string_view what) {
  return IsolatorError(Kind::Unsupported, fmt::format("not supported in this isolator: {}", what));
}

// Boost.System calls this when value() is used on an IsolatorResult holding an error; the
// exception carries only the text, so the kind is lost.
void throw_exception_from_error(const IsolatorError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.to_string()), loc);
}

}  // namespace kelvo::coding_cli
