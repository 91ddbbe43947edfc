#pragma once
// The best JSON value a possibly cut-off JSON text already describes.
//
// parse_partial_json(text), in order of preference:
//   1. the trimmed text read as one JSON value;
//   2. the text up to the end of the last complete top-level array or object, when that
//      prefix holds exactly one value (one complete value followed by the start of another);
//   3. the text with its open arrays and objects closed, innermost first;
//   4. nothing. An open string is never closed, so a text that ends inside one gives
//      nothing at step 3; a text that ends after a comma or a key gives nothing either.
// Strings are scanned with their escapes, so a string that ends in an escaped backslash is
// closed by its next quote.
//
// StreamingPartialJsonParser gives the same answer for the whole text fed so far after every
// feed, without re-reading it: one incremental pass keeps the reader's state (open
// containers with their finished members, the token in progress, the first complete value)
// between feeds, so a feed costs time in proportion to its chunk plus, when the answer
// changed, building the new value. A feed inside a string answers at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::parser {

std::optional<json::Value> parse_partial_json(std::string_view text);

// The two ways a streaming call can fail.
struct StreamError {
  enum class Code : std::uint8_t {
    AlreadyFinished,     // "parser already finished"
    NoParseableContent,  // "streaming json: no parseable content"
  };
  Code code = Code::AlreadyFinished;

  std::string_view message() const noexcept;
  // NoParseableContent is a Tool error; AlreadyFinished is a caller mistake, shown as an
  // Internal error where an AgentError is needed.
  AgentError to_agent_error() const;
  friend bool operator==(const StreamError&, const StreamError&) = default;
};

[[noreturn]] void throw_exception_from_error(const StreamError& error, const boost::source_location& loc);

template <class T>
using StreamResult = boost::system::result<T, StreamError>;

namespace detail {
class PartialJsonReader;
}

class StreamingPartialJsonParser {
 public:
  StreamingPartialJsonParser();
  ~StreamingPartialJsonParser();
  StreamingPartialJsonParser(StreamingPartialJsonParser&&) noexcept;
  StreamingPartialJsonParser& operator=(StreamingPartialJsonParser&&) noexcept;

  bool finished() const noexcept { return reader_ == nullptr; }

  // Appends the chunk (any bytes; a UTF-8 sequence may be split across feeds) and answers
  // parse_partial_json of everything fed so far: nullptr when nothing can be read yet. The
  // same pointer comes back while the answer has not changed. After finish():
  // AlreadyFinished, and the chunk is not kept.
  StreamResult<std::shared_ptr<const json::Value>> feed(std::string_view chunk);

  // Ends the stream, whatever the outcome, and answers the final value, or
  // NoParseableContent. A second call: AlreadyFinished.
  StreamResult<json::Value> finish();

 private:
  std::unique_ptr<detail::PartialJsonReader> reader_;
};

}  // namespace kelvo::parser
