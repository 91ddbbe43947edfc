/*
 * Holds a secret in a private heap copy whose pointer and size change together, so wipe() knows
 * exactly which bytes to cleanse before freeing them.
 */
#include "stt_remote_core/secret.hpp"

#include <cstring>

#include <openssl/crypto.h>

namespace kelvo::stt_remote_core {

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

SecretString::SecretString(std::string_view text) : data_(text.empty() ? nullptr : new char[text.size()]), size_(text.size()) {
  if (size_ > 0) std::memcpy(data_.get(), text.data(), size_);
}

SecretString& SecretString::operator=(SecretString&& o) noexcept {
  if (this != &o) {
    // Move-assigning the unique_ptr alone would free the old secret's bytes uncleansed.
    wipe();
    data_ = std::move(o.data_);
    size_ = o.size_;
    o.size_ = 0;
  }
  return *this;
}

void SecretString::wipe() noexcept {
  if (data_) secure_zero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace kelvo::stt_remote_core
