#pragma once
// An immutable, reference-counted byte buffer: audio handed from one owner to the next
// (a pushed chunk, an upload body, an encoded input) is shared, never copied.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelvo::stt_core {

class Bytes {
 public:
  // The empty buffer.
  Bytes() = default;
  // Takes the text over without copying it.
  static Bytes adopt(std::string data) { return Bytes(std::make_shared<const std::string>(std::move(data))); }
  static Bytes copy(std::string_view data) { return adopt(std::string(data)); }

  std::string_view view() const noexcept { return buf_ ? std::string_view(*buf_) : std::string_view(); }
  const char* data() const noexcept { return buf_ ? buf_->data() : ""; }
  std::size_t size() const noexcept { return buf_ ? buf_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  // Whether two buffers are one (a clone shares its buffer).
  bool shares_with(const Bytes& other) const noexcept { return buf_ && buf_ == other.buf_; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }

 private:
  explicit Bytes(std::shared_ptr<const std::string> buf) : buf_(std::move(buf)) {}
  std::shared_ptr<const std::string> buf_;
};

}  // namespace kelvo::stt_core
