#pragma once
// A secret text (a resolved API key) in an exactly sized buffer that is overwritten with zeros
// before it is freed. It cannot be copied or printed; only expose() reads it, and callers
// format the one header or query value they need from it and let it go at once.
#include <cstddef>
#include <memory>
#include <string_view>

namespace kelvo::stt_remote_core {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  SecretString(SecretString&& o) noexcept : data_(std::move(o.data_)), size_(o.size_) { o.size_ = 0; }
  SecretString& operator=(SecretString&& o) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { wipe(); }

  std::string_view expose() const noexcept { return {data_.get(), size_}; }
  std::size_t size() const noexcept { return size_; }
  // Zeroes and frees the buffer now.
  void wipe() noexcept;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Overwrites a text's bytes with zeros in a way the compiler keeps.
void secure_zero(void* data, std::size_t size) noexcept;

}  // namespace kelvo::stt_remote_core
