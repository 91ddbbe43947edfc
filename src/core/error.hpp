#pragma once
// The one error value of the agent framework, and the result type that carries it.
//
// Every fallible operation of the agent core, memory, retrieval and workflow answers with a
// Result<T>. An error is a plain value: one of ten kinds and the text shown after the kind's
// fixed prefix. Its display text is the only text form it has, and it is what the Python face
// shows as the exception message.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace kelvo {

namespace json {
struct ParseError;
}

// In ordinal order; the order is part of the wire contract with the Python face.
enum class ErrorKind : std::uint8_t {
  Budget,
  Strategy,
  Tool,
  Memory,
  Inference,
  Policy,
  Workflow,
  Harness,
  Serialization,
  Internal,
};

// The fixed lower-case prefix of a kind's display text, e.g. "budget exceeded: ".
std::string_view error_prefix(ErrorKind kind) noexcept;

// Where an error came from, when that is more than its text: for instance the exception a
// Python guest raised, kept so that the Python face can chain it as the cause of the exception
// it raises. Opaque to native code, which only carries it along; it never takes part in an
// error's text or equality.
class ErrorOrigin {
 public:
  virtual ~ErrorOrigin() = default;
  // Whether the failure is the program being interrupted or asked to exit (a guest coroutine
  // that raised KeyboardInterrupt or SystemExit): nothing should go on past it, no retry, no
  // alternate, no further call of the same guest.
  virtual bool interrupts() const noexcept { return false; }
};
using ErrorOriginPtr = std::shared_ptr<const ErrorOrigin>;

class AgentError {
 public:
  // `resource` is one of the four budget names: "tokens", "time", "money", "iterations".
  static AgentError budget(std::string_view resource);
  static AgentError strategy(std::string message);
  static AgentError tool(std::string message);
  static AgentError memory(std::string message);
  static AgentError inference(std::string message);
  static AgentError policy(std::string message);
  static AgentError workflow(std::string message);
  static AgentError harness(std::string message);
  // A reader failure: "{message} at line {line} column {column}" when it carries a position
  // (line > 0), the bare message otherwise.
  static AgentError serialization(const json::ParseError& error);
  // A failure without a position, e.g. from a writer.
  static AgentError serialization(std::string message);
  static AgentError internal(std::string message);

  // What result<T, AgentError>::error() answers for a success: an Internal error with no
  // message. Real errors come from the named constructors.
  AgentError() = default;
  AgentError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const noexcept { return kind_; }
  // The payload text, without the kind's prefix.
  const std::string& message() const noexcept { return message_; }
  // Prefix followed by the payload, e.g. "budget exceeded: tokens".
  std::string display() const;

  // The origin travels with every copy of the error, through combinators and results.
  const ErrorOriginPtr& origin() const noexcept { return origin_; }
  AgentError& set_origin(ErrorOriginPtr origin) & noexcept {
    origin_ = std::move(origin);
    return *this;
  }
  AgentError&& with_origin(ErrorOriginPtr origin) && noexcept {
    origin_ = std::move(origin);
    return std::move(*this);
  }

  // See ErrorOrigin::interrupts.
  bool interrupts() const noexcept { return origin_ && origin_->interrupts(); }

  // Kind and message only: two failures that read alike are equal wherever they came from.
  friend bool operator==(const AgentError& a, const AgentError& b) noexcept {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  ErrorKind kind_ = ErrorKind::Internal;
  std::string message_;
  ErrorOriginPtr origin_;
};

// Thrown only by Result<T>::value() on an error; code that must not throw checks the result
// instead. Its what() is the error's display text.
class BadResultAccess : public std::runtime_error {
 public:
  explicit BadResultAccess(AgentError error);
  const AgentError& error() const noexcept { return error_; }

 private:
  AgentError error_;
};

// Found by ADL from boost::system::result<T, AgentError>::value().
[[noreturn]] void throw_exception_from_error(const AgentError& error, const boost::source_location& loc);

template <class T = void>
using Result = boost::system::result<T, AgentError>;

}  // namespace kelvo
