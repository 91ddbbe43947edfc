#pragma once
// A large regular file read whole by mapping it: the kernel's cached pages of the file are
// mapped in at once, in place of fresh memory that a read would have to zero, fault in, copy
// the file into and give back again (on a virtual machine that costs more than decoding a
// PCM WAV file does).
//
// The mapping's address is never handed out. A page of a file that another process cuts
// short while it is mapped raises SIGBUS when touched, which would end the interpreter, so
// every byte leaves the mapping through copy_out: the kernel copies it and answers a page it
// cannot read with an error instead of a signal. The copy takes a system call, which the
// kernel offers only to a process it does not filter system calls for (a seccomp filter may
// kill the process for it), so the file is mapped only in such a process; everywhere else,
// and for files too small to gain from it, the caller reads the file as before.
//
//   auto whole = file::map_or_read_regular(path, file::MappedFile::kWorthwhile);
//   if (!whole) return io_error(whole.error());
//   if (whole->mapped) auto got = whole->mapped->copy_out(offset, buf, n);  // fewer at the end
//   else ...whole->read holds the bytes...
#include <cstddef>
#include <memory>
#include <optional>

#include "core/file.hpp"

namespace kelvo::file {

class MappedFile {
 public:
  // Below this a read costs no more than mapping does.
  static constexpr std::size_t kWorthwhile = std::size_t{1} << 20;

  // Opens `path` as open_regular does (its errors are returned) and maps it whole when it
  // holds at least `min_size` bytes and this process may use copy_out; nothing (no error)
  // when it is not mapped.
  static Result<std::optional<MappedFile>> open(const fs::path& path, std::size_t min_size);
  // The same for a file open_regular opened, whose size it gave; the descriptor is kept only
  // when the file is mapped.
  static std::optional<MappedFile> map(Fd& fd, std::uint64_t size, std::size_t min_size);

  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The size the file had when it was opened and mapped.
  std::size_t size() const noexcept { return size_; }

  // Copies up to `n` bytes from `offset` into `dst`; answers how many came. Fewer come only
  // at the end: the mapped size, or where the file ends now when it was cut short meanwhile
  // (read to its end, as a read of a shrinking file is). A page the kernel cannot read, in a
  // file still that long, is the error the read would have given (EIO).
  Result<std::size_t> copy_out(std::size_t offset, void* dst, std::size_t n) const noexcept;

  // Whether copy_out can be used in this process now (no seccomp filter, the call answers).
  static bool usable() noexcept;

 private:
  MappedFile(Fd fd, const void* base, std::size_t size) noexcept : fd_(std::move(fd)), base_(base), size_(size) {}

  Fd fd_;
  const void* base_ = nullptr;
  std::size_t size_ = 0;
};

// The whole regular file at `path`, opened once: mapped as MappedFile::open maps it, else
// read into `read` as read_regular_buffer reads it, with the errors of either.
struct WholeRegular {
  std::optional<MappedFile> mapped;
  Buffer read;  // when not mapped
};
Result<WholeRegular> map_or_read_regular(const fs::path& path, std::size_t min_size);

}  // namespace kelvo::file
