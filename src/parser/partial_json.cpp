#include "parser/partial_json.hpp"

#include <array>
#include <stdexcept>
#include <vector>

#include "core/text.hpp"

namespace kelvo::parser {

// ---- The one-shot reading ----------------------------------------------------------------

namespace {

char closer_of(char open) { return open == '[' ? ']' : '}'; }

// Strings (with their escapes) and the stack of open brackets, byte by byte. A closer that
// matches nothing can never be mended.
struct BracketScan {
  enum class Event : std::uint8_t { None, Broken, Emptied };
  std::string open;
  bool in_string = false;
  bool escaped = false;

  Event step(char c) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      return Event::None;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{': open.push_back(c); break;
      case ']':
      case '}':
        if (open.empty() || closer_of(open.back()) != c) return Event::Broken;
        open.pop_back();
        if (open.empty()) return Event::Emptied;
        break;
      default: break;
    }
    return Event::None;
  }
};

}  // namespace

std::optional<json::Value> parse_partial_json(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  if (auto whole = json::parse(t)) return std::move(*whole);

  BracketScan scan;
  bool broken = false;
  std::optional<std::size_t> last_end;  // just after the last complete top-level container
  for (std::size_t i = 0; i < t.size() && !broken; ++i) {
    switch (scan.step(t[i])) {
      case BracketScan::Event::Broken: broken = true; break;
      case BracketScan::Event::Emptied: last_end = i + 1; break;
      case BracketScan::Event::None: break;
    }
  }
  if (last_end) {
    if (auto prefix = json::parse(t.substr(0, *last_end))) return std::move(*prefix);
  }
  // Appending closers cannot mend a text with a stray closer or an open string.
  if (broken || scan.in_string) return std::nullopt;
  std::string closed(t);
  for (auto it = scan.open.rbegin(); it != scan.open.rend(); ++it) closed.push_back(closer_of(*it));
  if (auto mended = json::parse(closed)) return std::move(*mended);
  return std::nullopt;
}

// ---- Errors ------------------------------------------------------------------------------

std::string_view StreamError::message() const noexcept {
  return code == Code::AlreadyFinished ? "parser already finished" : "streaming json: no parseable content";
}

AgentError StreamError::to_agent_error() const {
  if (code == Code::NoParseableContent) return AgentError::tool(std::string(message()));
  return AgentError::internal(std::string(message()));
}

void throw_exception_from_error(const StreamError& error, const boost::source_location&) {
  throw std::logic_error(std::string(error.message()));
}

// ---- The incremental reader --------------------------------------------------------------
//
// Invariants, for the text fed so far (t = that text trimmed of White_Space):
// - While no error is found, bytes [0, pos_) have been read exactly as the strict JSON reader
//   reads them: `stack_` holds the open containers with their finished members, `token_` the
//   scalar in progress, `first_` the top-level value once it is complete. Whitespace that
//   JSON does not allow is held as `pending_space_`: trimmed while it ends the text, an error
//   as soon as anything follows it. An incomplete UTF-8 sequence at the end outside a string
//   waits in `partial_char_` (it is not whitespace for t until it completes as such).
// - While the reader is sound, the bracket scan of parse_partial_json agrees with it (same
//   strings, same open brackets; its last end is the end of the first value), so the scan
//   only runs from the byte where the reader found an error, starting from the reader's
//   state just before that byte. From then on the answer can only be the first value, and
//   only while no later top-level container ends; `dead_` marks an answer that can no longer
//   change, after which nothing more is read.

namespace detail {

namespace {

bool json_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const std::array<bool, 128>& ascii_white_space() {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> t{};
    for (char32_t c = 0; c < 128; ++c) t[c] = text::is_white_space(c);
    return t;
  }();
  return table;
}

// Bytes in the UTF-8 sequence a lead byte starts, 0 when it starts none.
std::size_t utf8_length(unsigned char b0) {
  if (b0 >= 0xC2 && b0 <= 0xDF) return 2;
  if (b0 >= 0xE0 && b0 <= 0xEF) return 3;
  if (b0 >= 0xF0 && b0 <= 0xF4) return 4;
  return 0;
}

// Whether the bytes (fewer than the lead byte asks for) can still grow into a well-formed
// sequence.
bool viable_utf8_prefix(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (i == 1) {
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) return false;
  }
  return true;
}

}  // namespace

class PartialJsonReader {
 public:
  void feed(std::string_view chunk) {
    if (dead_) return;
    buf_.append(chunk);
    if (!failed_) read();
    if (failed_ && !dead_) scan();
  }

  // The answer for everything fed so far; rebuilt only when something it depends on changed.
  std::shared_ptr<const json::Value> current() {
    if (dirty_) {
      answer_ = compute();
      dirty_ = false;
    }
    return answer_;
  }

 private:
  enum class Expect : std::uint8_t { Value, ValueOrClose, KeyOrClose, Key, Colon, CommaOrClose, End };
  enum class Token : std::uint8_t { None, String, Number, Literal };
  // Number grammar states; Zero, Int, Frac and ExpDigits are complete numbers.
  enum class Num : std::uint8_t { Sign, Zero, Int, Dot, Frac, Exp, ExpSign, ExpDigits };
  enum class Step : std::uint8_t { More, End, Error };

  struct Frame {
    bool object = false;
    json::Value value;
    std::string key;  // objects: the key whose value is being read
  };

  static constexpr std::size_t kMaxDepth = json::ReadOptions{}.max_depth;

  std::string buf_;
  std::size_t pos_ = 0;
  bool started_ = false;
  bool dead_ = false;
  bool dirty_ = false;
  std::shared_ptr<const json::Value> answer_;

  // The reader.
  bool failed_ = false;
  std::vector<Frame> stack_;
  Expect expect_ = Expect::Value;
  Token token_ = Token::None;
  std::size_t token_start_ = 0;
  bool escaped_ = false;
  bool string_is_key_ = false;
  Num num_ = Num::Sign;
  const char* literal_ = nullptr;
  std::size_t literal_at_ = 0;
  bool pending_space_ = false;
  bool partial_char_ = false;
  std::shared_ptr<const json::Value> first_;
  std::size_t first_end_ = 0;
  bool first_is_container_ = false;

  // The bracket scan, from the first error on.
  BracketScan scan_;

  static bool complete(Num n) { return n == Num::Zero || n == Num::Int || n == Num::Frac || n == Num::ExpDigits; }

  std::string_view token_text() const { return std::string_view(buf_).substr(token_start_, pos_ - token_start_); }

  // The reader stops at pos_; the scan takes over from the reader's state there.
  void fail() {
    failed_ = true;
    dirty_ = true;
    started_ = true;
    scan_ = BracketScan{};
    for (const Frame& f : stack_) scan_.open.push_back(f.object ? '{' : '[');
    scan_.in_string = token_ == Token::String;
    // Without a complete first container nothing can be rescued.
    if (!first_ || !first_is_container_) dead_ = true;
  }

  void read() {
    if (partial_char_) {
      partial_char_ = false;
      dirty_ = true;
    }
    const std::size_t n = buf_.size();
    while (pos_ < n) {
      if (token_ == Token::String) {
        if (!read_string()) return;
        continue;
      }
      const auto c = static_cast<unsigned char>(buf_[pos_]);
      if (token_ == Token::Number) {
        Step s = number_step(c);
        if (s == Step::More) {
          ++pos_;
          dirty_ = true;
          continue;
        }
        if (s == Step::Error || !end_number()) return fail();
        // The byte that ended the number is read below.
      } else if (token_ == Token::Literal) {
        if (c != static_cast<unsigned char>(literal_[literal_at_])) return fail();
        ++pos_;
        ++literal_at_;
        dirty_ = true;
        if (literal_[literal_at_] == '\0') {
          token_ = Token::None;
          json::Value v = literal_[0] == 't' ? json::Value(true) : literal_[0] == 'f' ? json::Value(false) : json::Value(nullptr);
          deliver(std::move(v), pos_, false);
        }
        continue;
      }
      if (json_space(c)) {
        ++pos_;
        continue;
      }
      if (c < 0x80) {
        if (ascii_white_space()[c]) {
          if (started_) pending_space_ = true;
          ++pos_;
          continue;
        }
      } else {
        const std::size_t len = utf8_length(c);
        if (len != 0 && n - pos_ < len && viable_utf8_prefix(std::string_view(buf_).substr(pos_))) {
          partial_char_ = true;
          dirty_ = true;
          return;
        }
        text::Decoded d = text::decode_utf8(buf_, pos_);
        if (d.valid && text::is_white_space(d.code_point)) {
          if (started_) pending_space_ = true;
          pos_ += d.length;
          continue;
        }
        return fail();  // no other non-ASCII character may stand outside a string
      }
      started_ = true;
      if (pending_space_ || !structural(c)) return fail();
    }
  }

  // A byte between tokens; consumes it when it fits the grammar.
  bool structural(unsigned char c) {
    switch (expect_) {
      case Expect::ValueOrClose:
        if (c == ']') return close();
        return begin_value(c);
      case Expect::Value:
        return begin_value(c);
      case Expect::KeyOrClose:
        if (c == '}') return close();
        [[fallthrough]];
      case Expect::Key:
        if (c != '"') return false;
        begin_string(true);
        return true;
      case Expect::Colon:
        if (c != ':') return false;
        expect_ = Expect::Value;
        ++pos_;
        dirty_ = true;
        return true;
      case Expect::CommaOrClose: {
        const bool object = stack_.back().object;
        if (c == ',') {
          expect_ = object ? Expect::Key : Expect::Value;
          ++pos_;
          dirty_ = true;
          return true;
        }
        if (c == (object ? '}' : ']')) return close();
        return false;
      }
      case Expect::End:
        return false;
    }
    return false;
  }

  bool begin_value(unsigned char c) {
    switch (c) {
      case '"': begin_string(false); return true;
      case '[':
      case '{': {
        if (stack_.size() + 1 >= kMaxDepth) return false;  // the reader's recursion limit
        Frame f;
        f.object = c == '{';
        f.value = f.object ? json::Value::object() : json::Value::array();
        stack_.push_back(std::move(f));
        expect_ = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
        break;
      }
      case 't': literal_ = "true"; break;
      case 'f': literal_ = "false"; break;
      case 'n': literal_ = "null"; break;
      case '-': num_ = Num::Sign; break;
      case '0': num_ = Num::Zero; break;
      default:
        if (c < '1' || c > '9') return false;
        num_ = Num::Int;
    }
    if (c == 't' || c == 'f' || c == 'n') {
      token_ = Token::Literal;
      literal_at_ = 1;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      token_ = Token::Number;
      token_start_ = pos_;
    }
    ++pos_;
    dirty_ = true;
    return true;
  }

  void begin_string(bool key) {
    token_ = Token::String;
    token_start_ = pos_;
    string_is_key_ = key;
    escaped_ = false;
    ++pos_;
    dirty_ = true;
  }

  // Runs to the closing quote or to the end of the buffer; false when the reader stops.
  bool read_string() {
    const std::size_t n = buf_.size();
    std::size_t i = pos_;
    if (escaped_) {
      if (i >= n) return false;
      escaped_ = false;
      ++i;
    }
    for (;;) {
      const std::size_t j = buf_.find_first_of("\"\\", i);
      if (j == std::string::npos) {
        pos_ = n;
        return false;
      }
      if (buf_[j] == '\\') {
        if (j + 1 >= n) {
          escaped_ = true;
          pos_ = n;
          return false;
        }
        i = j + 2;
        continue;
      }
      // The closing quote: the token is decoded by the reader itself.
      pos_ = j + 1;
      auto decoded = json::parse(token_text());
      if (!decoded) {
        pos_ = j;  // the scan reads the closing quote again, as the end of the string
        fail();
        return false;
      }
      token_ = Token::None;
      dirty_ = true;
      std::string s = std::move(decoded->get_ref<std::string&>());
      if (string_is_key_) {
        stack_.back().key = std::move(s);
        expect_ = Expect::Colon;
      } else {
        deliver(json::Value(std::move(s)), pos_, false);
      }
      return true;
    }
  }

  Step number_step(unsigned char c) {
    const bool digit = c >= '0' && c <= '9';
    const bool exp = c == 'e' || c == 'E';
    switch (num_) {
      case Num::Sign:
        if (c == '0') num_ = Num::Zero;
        else if (digit) num_ = Num::Int;
        else return Step::Error;
        return Step::More;
      case Num::Zero:
        if (digit) return Step::Error;
        if (c == '.') num_ = Num::Dot;
        else if (exp) num_ = Num::Exp;
        else return Step::End;
        return Step::More;
      case Num::Int:
        if (digit) return Step::More;
        if (c == '.') num_ = Num::Dot;
        else if (exp) num_ = Num::Exp;
        else return Step::End;
        return Step::More;
      case Num::Dot:
        if (!digit) return Step::Error;
        num_ = Num::Frac;
        return Step::More;
      case Num::Frac:
        if (digit) return Step::More;
        if (!exp) return Step::End;
        num_ = Num::Exp;
        return Step::More;
      case Num::Exp:
        if (c == '+' || c == '-') num_ = Num::ExpSign;
        else if (digit) num_ = Num::ExpDigits;
        else return Step::Error;
        return Step::More;
      case Num::ExpSign:
        if (!digit) return Step::Error;
        num_ = Num::ExpDigits;
        return Step::More;
      case Num::ExpDigits:
        return digit ? Step::More : Step::End;
    }
    return Step::Error;
  }

  // The number ended before pos_; false when it is incomplete or out of range.
  bool end_number() {
    if (!complete(num_)) return false;
    auto v = json::parse(token_text());
    if (!v) return false;
    token_ = Token::None;
    deliver(std::move(*v), pos_, false);
    return true;
  }

  bool close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    ++pos_;
    deliver(std::move(f.value), pos_, true);
    return true;
  }

  void deliver(json::Value v, std::size_t end, bool container) {
    dirty_ = true;
    if (stack_.empty()) {
      first_ = std::make_shared<const json::Value>(std::move(v));
      first_end_ = end;
      first_is_container_ = container;
      expect_ = Expect::End;
      return;
    }
    Frame& f = stack_.back();
    if (f.object) {
      f.value.get_ref<json::Value::object_t&>().insert_or_assign(std::move(f.key), std::move(v));
    } else {
      f.value.get_ref<json::Value::array_t&>().push_back(std::move(v));
    }
    expect_ = Expect::CommaOrClose;
  }

  void scan() {
    const std::size_t n = buf_.size();
    for (; pos_ < n; ++pos_) {
      switch (scan_.step(buf_[pos_])) {
        case BracketScan::Event::None: break;
        case BracketScan::Event::Broken:
          dead_ = true;  // the end of the first value stays the last end
          return;
        case BracketScan::Event::Emptied:
          // A second complete top-level value: the prefix no longer holds one value.
          dirty_ = true;
          first_.reset();
          dead_ = true;
          return;
      }
    }
  }

  std::shared_ptr<const json::Value> compute() const {
    if (!started_) return nullptr;
    if (failed_ || partial_char_) {
      // Only the prefix up to the end of the first container can still be read.
      return first_is_container_ ? first_ : nullptr;
    }
    if (expect_ == Expect::End) return first_;
    json::Value child;
    bool have_child = false;
    switch (token_) {
      case Token::String:
      case Token::Literal:
        return nullptr;
      case Token::Number: {
        if (!complete(num_)) return nullptr;
        auto v = json::parse(token_text());
        if (!v) return nullptr;
        child = std::move(*v);
        have_child = true;
        break;
      }
      case Token::None:
        if (stack_.empty()) return nullptr;
        if (expect_ != Expect::ValueOrClose && expect_ != Expect::KeyOrClose && expect_ != Expect::CommaOrClose)
          return nullptr;
        break;
    }
    // Close every open container, innermost first.
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      json::Value v = it->value;
      if (have_child) {
        if (it->object) {
          v.get_ref<json::Value::object_t&>().insert_or_assign(it->key, std::move(child));
        } else {
          v.get_ref<json::Value::array_t&>().push_back(std::move(child));
        }
      }
      child = std::move(v);
      have_child = true;
    }
    return std::make_shared<const json::Value>(std::move(child));
  }
};

}  // namespace detail

// ---- The streaming parser ----------------------------------------------------------------

StreamingPartialJsonParser::StreamingPartialJsonParser() : reader_(std::make_unique<detail::PartialJsonReader>()) {}
StreamingPartialJsonParser::~StreamingPartialJsonParser() = default;
StreamingPartialJsonParser::StreamingPartialJsonParser(StreamingPartialJsonParser&&) noexcept = default;
StreamingPartialJsonParser& StreamingPartialJsonParser::operator=(StreamingPartialJsonParser&&) noexcept = default;

StreamResult<std::shared_ptr<const json::Value>> StreamingPartialJsonParser::feed(std::string_view chunk) {
  if (!reader_) return StreamError{StreamError::Code::AlreadyFinished};
  reader_->feed(chunk);
  return reader_->current();
}

StreamResult<json::Value> StreamingPartialJsonParser::finish() {
  if (!reader_) return StreamError{StreamError::Code::AlreadyFinished};
  std::unique_ptr<detail::PartialJsonReader> reader = std::move(reader_);
  std::shared_ptr<const json::Value> answer = reader->current();
  if (!answer) return StreamError{StreamError::Code::NoParseableContent};
  return StreamResult<json::Value>(boost::system::in_place_value, *answer);
}

}  // namespace kelvo::parser
