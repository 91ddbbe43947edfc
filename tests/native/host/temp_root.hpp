/*
 * Ties a private folder to the lifetime of an object and offers helpers that write and read whole
 * files byte for byte.
 */
#pragma once
// A fresh host root under the system's temporary folder, removed with everything in it when
// the test ends.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/uuid.hpp"

namespace kelvo::host::testing {

class TempRoot {
 public:
  // The random id keeps tests that run at the same time apart.
  TempRoot() : path_(std::filesystem::temp_directory_path() / ("kelvo-host-test-" + uuid::new_v4())) {
    std::filesystem::create_directories(path_);
  }
  ~TempRoot() {
    // The error_code overloads keep the destructor from throwing.
    std::error_code ec;
    // A test may have taken away the root's permissions, which would block the removal.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kelvo::host::testing
