#include "core/mapped_file.hpp"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace kelvo::file {

bool MappedFile::usable() noexcept {
  // A filter can be installed at any time, by any library in the process, so this is asked
  // every time; a kernel without seccomp answers EINVAL and can have no filter.
  const int mode = ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0);
  if (mode > 0 || (mode < 0 && errno != EINVAL)) return false;
  // Refused in some sandboxes that filter nothing (an old kernel, a checking layer).
  static const bool answers = [] {
    char from = 1;
    char to = 0;
    iovec local{&to, 1};
    iovec remote{&from, 1};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == 1 && to == 1;
  }();
  return answers;
}

std::optional<MappedFile> MappedFile::map(Fd& fd, std::uint64_t size, std::size_t min_size) {
  if (size < min_size || size == 0 || size > static_cast<std::uint64_t>(PTRDIFF_MAX) || !usable()) return std::nullopt;
  // Private and read only: nothing is ever written through it. Populating maps every page in
  // now, reading what the cache lacks, as reading the file whole would.
  void* base = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (base == MAP_FAILED) return std::nullopt;  // a file system that cannot map: read it
  return MappedFile(std::move(fd), base, static_cast<std::size_t>(size));
}

Result<std::optional<MappedFile>> MappedFile::open(const fs::path& path, std::size_t min_size) {
  std::uint64_t size = 0;
  auto fd = open_regular(path, &size);
  if (!fd) return fd.error();
  return map(*fd, size, min_size);
}

Result<WholeRegular> map_or_read_regular(const fs::path& path, std::size_t min_size) {
  std::uint64_t size = 0;
  auto fd = open_regular(path, &size);
  if (!fd) return fd.error();
  WholeRegular whole;
  whole.mapped = MappedFile::map(*fd, size, min_size);
  if (whole.mapped) return whole;
  auto read = read_buffer(*fd, size);
  if (!read) return read.error();
  whole.read = std::move(*read);
  return whole;
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : fd_(std::move(o.fd_)), base_(std::exchange(o.base_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    if (base_ != nullptr) ::munmap(const_cast<void*>(base_), size_);
    fd_ = std::move(o.fd_);
    base_ = std::exchange(o.base_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (base_ != nullptr) ::munmap(const_cast<void*>(base_), size_);
}

Result<std::size_t> MappedFile::copy_out(std::size_t offset, void* dst, std::size_t n) const noexcept {
  if (offset >= size_) return std::size_t{0};
  n = std::min(n, size_ - offset);
  auto* to = static_cast<char*>(dst);
  const auto* from = static_cast<const char*>(base_) + offset;
  std::size_t got = 0;
  bool faulted = false;
  while (got < n) {
    // The kernel copies up to the first page it cannot read, and fails with EFAULT when that
    // is the first one.
    iovec local{to + got, n - got};
    iovec remote{const_cast<char*>(from + got), n - got};
    const ssize_t r = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && errno != EFAULT) {
      return last_error();
    } else {
      faulted = true;
      break;
    }
  }
  // Where the file ends now. Cut short meanwhile, the rest of its last page reads as zeros,
  // which are not the file's, and the pages past it cannot be read at all.
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0) return last_error();
  const auto now_size = static_cast<std::uint64_t>(st.st_size);
  const std::size_t there = now_size > offset ? static_cast<std::size_t>(std::min<std::uint64_t>(now_size - offset, n)) : 0;
  // A page the file still holds that could not be read: lost to the disk.
  if (faulted && there > got) return std::error_code(EIO, std::generic_category());
  return std::min(got, there);
}

}  // namespace kelvo::file
