#include "stt_remote_core/upload_name.hpp"

#include <string_view>

#include "core/text.hpp"

namespace kelvo::stt_remote_core {

namespace {
// The last normal component of a path, read the way path components are: repeated and
// trailing separators and "." components after the first are not components of their own.
std::string_view last_normal_component(std::string_view s) {
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") {
      s.remove_suffix(1);
      continue;
    }
    break;
  }
  std::size_t slash = s.rfind('/');
  std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  return name;
}
}  // namespace

std::string upload_file_name(const std::optional<std::filesystem::path>& path, const stt_core::AudioFormat& format) {
  if (path) {
    std::string_view name = last_normal_component(path->native());
    if (!name.empty() && text::is_valid_utf8(name)) return std::string(name);
  }
  return "audio." + std::string(format.extension());
}

}  // namespace kelvo::stt_remote_core
