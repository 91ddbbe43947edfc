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
  static Bytes adopt(std::string data) {
    auto owner = std::make_shared<const std::string>(std::move(data));
    const std::size_t size = owner->size();
    return Bytes(std::shared_ptr<const char>(owner, owner->data()), size);
  }
  // Takes over `size` bytes at `data`.
  static Bytes adopt(std::unique_ptr<char[]> data, std::size_t size) {
    std::shared_ptr<char[]> owner(std::move(data));
    const char* at = owner.get();
    return Bytes(std::shared_ptr<const char>(owner, at), size);
  }
  static Bytes copy(std::string_view data) { return adopt(std::string(data)); }

  std::string_view view() const noexcept { return std::string_view(data(), size_); }
  const char* data() const noexcept { return buf_ ? buf_.get() : ""; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Whether two buffers are one (a clone shares its buffer).
  bool shares_with(const Bytes& other) const noexcept { return buf_ && buf_ == other.buf_; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }

 private:
  Bytes(std::shared_ptr<const char> buf, std::size_t size) : buf_(std::move(buf)), size_(size) {}
  std::shared_ptr<const char> buf_;
  std::size_t size_ = 0;
};

}  // namespace kelvo::stt_core
