#pragma once
// A sink that appends each line to a file.
#include <string>

#include "observability/tracer.hpp"

namespace kelvo::observability {

// Each write opens the file for appending (creating it, mode 0666 less the umask; never
// truncating), appends the line and its "\n" in one write, on a fresh line when the file
// does not end in one (core/file.hpp), and closes it again; nothing is kept open or buffered
// between lines. Writes to one file are serialised within the process, so lines of
// concurrent flushes never interleave or tear. The work runs on the blocking pool. Failures
// are Internal errors: "file sink open: {}" and "file sink write: {}", with the system's
// description and " (os error N)", or the file kit's own description (a NUL in the path is
// refused at the open, a write cut short is not completed).
class FileSink final : public TracerSink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  Task<Result<void>> write(std::string line) override;
  const std::string& path() const noexcept { return path_; }

  // The same append, done on the calling thread.
  static Result<void> append_line(const std::string& path, std::string line);

 private:
  std::string path_;
};

}  // namespace kelvo::observability
