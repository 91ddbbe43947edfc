#pragma once
// What the harness knows of a vendor: an adapter that builds the program's command lines,
// writes the vendor's workspace files and makes an output mapper per run; the mapper turns
// each line the program prints into harness events. The registry maps each vendor kind to
// its adapter and is read-only once built.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "coding_cli_core/cli_command.hpp"
#include "coding_cli_core/event.hpp"
#include "coding_cli_core/request.hpp"
#include "coding_cli_core/vendor_kind.hpp"
#include "core/sharded_map.hpp"
#include "runtime/task.hpp"

namespace kelvo::coding_cli {

// Why a workspace projection failed.
class VendorError {
 public:
  VendorError() = default;
  enum class Kind { Filesystem, Serialization, UnsupportedConcept, Refused };

  // "filesystem error at {path}: {error}".
  static VendorError filesystem(std::string path, std::string error);
  // "serialization failed: {error}".
  static VendorError serialization(std::string error);
  // "vendor does not support concept {concept}".
  static VendorError unsupported_concept(std::string_view concept_name);
  // A value that cannot be written without breaking the file it goes into, or that would
  // place a file outside its folder: "refused {what} {value, debug-quoted}: {reason}".
  static VendorError refused(std::string_view what, std::string_view value, std::string_view reason);

  Kind kind() const noexcept { return kind_; }
  const std::string& path() const noexcept { return path_; }
  std::string to_string() const { return text_; }

 private:
  VendorError(Kind k, std::string text, std::string path = {})
      : kind_(k), text_(std::move(text)), path_(std::move(path)) {}
  Kind kind_ = Kind::Filesystem;
  std::string text_;
  std::string path_;
};

// Why a mapper could not read a line.
class MapperError {
 public:
  MapperError() = default;
  enum class Kind { MalformedJson, UnsupportedEventShape, MissingField, InvalidValue };

  // "malformed json: {reader message}".
  static MapperError malformed_json(std::string reader_message);
  static MapperError unsupported_event_shape(std::string text);
  static MapperError missing_field(std::string_view field);
  static MapperError invalid_value(std::string_view field, std::string value);

  Kind kind() const noexcept { return kind_; }
  std::string to_string() const { return text_; }

 private:
  MapperError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_ = Kind::MalformedJson;
  std::string text_;
};

[[noreturn]] void throw_exception_from_error(const VendorError& e, const boost::source_location& loc);
[[noreturn]] void throw_exception_from_error(const MapperError& e, const boost::source_location& loc);

template <class T>
using VendorResult = boost::system::result<T, VendorError>;
template <class T>
using MapResult = boost::system::result<T, MapperError>;

// Reads one run's output: owned by the run and called from one task, one line at a time.
class EventMapper {
 public:
  virtual ~EventMapper() = default;
  // One line as the harness read it (the mapper trims it itself); zero or more events.
  virtual MapResult<std::vector<CliEvent>> map_line(std::string_view line) = 0;
  // Events to add once the output has ended.
  virtual MapResult<std::vector<CliEvent>> finish() = 0;
};

// Shared by every run at once: adapters keep no mutable state.
class VendorAdapter {
 public:
  virtual ~VendorAdapter() = default;
  virtual VendorKind kind() const = 0;
  virtual std::string_view display_name() const = 0;
  // Never fail; `pty` false.
  virtual CliCommand headless_command(const CliRequest& request, const std::filesystem::path& workdir) const = 0;
  // Never fail; `pty` true.
  virtual CliCommand interactive_command(const CliRequest& request, const std::filesystem::path& workdir) const = 0;
  virtual std::unique_ptr<EventMapper> event_mapper() const = 0;
  // Writes the vendor's files into `workdir`; the first failure ends it, earlier files stay.
  virtual Task<VendorResult<void>> project_workspace(ConceptProjection project, std::filesystem::path workdir) const = 0;
  // True when the vendor's program is found on the host; every failure reads as false.
  virtual Task<bool> locate() const = 0;
};

using AdapterPtr = std::shared_ptr<const VendorAdapter>;

// Vendor kind to adapter. Hashed under a key chosen at random when the registry is made, so
// its listing order is unspecified and differs between processes.
class VendorRegistry {
 public:
  VendorRegistry();

  // A new handle on the adapter registered under an equal kind, or none.
  AdapterPtr get(const VendorKind& kind) const;
  // Registers `adapter`; under an equal kind already present the stored kind stays and the
  // earlier adapter is returned.
  AdapterPtr insert(VendorKind kind, AdapterPtr adapter);
  // The registered kinds in the table's order.
  std::vector<VendorKind> kinds() const;
  std::size_t size() const { return map_.size(); }

 private:
  struct Hash {
    RandomKeyedHasher keyed;
    std::size_t operator()(const VendorKind& k) const noexcept;
  };
  std::unordered_map<VendorKind, AdapterPtr, Hash> map_;
};

}  // namespace kelvo::coding_cli
