#include "stt_remote_core/api_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/text.hpp"

namespace kelvo::stt_remote_core {

using stt_core::SttError;

ApiKeySource ApiKeySource::parse(std::string_view text) {
  if (text.substr(0, 4) == "env:") return env(std::string(text.substr(4)));
  if (text.substr(0, 5) == "file:") return file(std::string(text.substr(5)));
  return literal(std::string(text));
}

ApiKeySource::~ApiKeySource() {
  if (kind_ == Kind::Literal) secure_zero(held_.data(), held_.size());
}

namespace {

// The whole file, read without the stream library (which throws on a directory). The buffer
// holds a key: it is zeroed whenever it grows.
bool read_whole_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (out.size() + static_cast<std::size_t>(n) > out.capacity()) {
      std::string bigger;
      bigger.reserve(2 * (out.size() + static_cast<std::size_t>(n)));
      bigger = out;
      secure_zero(out.data(), out.size());
      out.swap(bigger);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  secure_zero(buf, sizeof buf);
  ::close(fd);
  return ok;
}

}  // namespace

bool first_key_line(std::string_view text, std::string_view& out) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = text::trim(line);
    if (!trimmed.empty()) {
      out = trimmed;
      return true;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

stt_core::SttResult<SecretString> ApiKeySource::resolve() const {
  switch (kind_) {
    case Kind::Literal: return SecretString(held_);
    case Kind::Env: {
      if (held_.empty() || held_.find('=') != std::string::npos || held_.find('\0') != std::string::npos) return SttError::auth();
      const char* value = std::getenv(held_.c_str());
      if (value == nullptr) return SttError::auth();
      std::string_view v(value);
      if (!text::is_valid_utf8(v)) return SttError::auth();
      return SecretString(v);
    }
    case Kind::File: {
      std::string content;
      const bool read_ok = read_whole_file(held_, content);
      stt_core::SttResult<SecretString> out = SttError::auth();
      std::string_view line;
      if (read_ok && text::is_valid_utf8(content) && first_key_line(content, line)) out = SecretString(line);
      secure_zero(content.data(), content.size());
      return out;
    }
  }
  return SttError::auth();
}

}  // namespace kelvo::stt_remote_core
