/*
 * Builds the error values that adapters and mappers return, turns them into exceptions when a
 * result is unwrapped without a check, and keeps the table from vendor kind to adapter. Error
 * texts are composed at creation, so kind and text travel together and printing needs no further
 * formatting. The registry hands out shared handles, so an adapter replaced by a later insert
 * lives on while a run still holds it.
 */
#include "coding_cli_core/vendor_adapter.hpp"

#include <stdexcept>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include "core/format.hpp"

namespace kelvo::coding_cli {

// The text is formatted before `path` is moved into the error; the other order could print an
// emptied path.
VendorError VendorError::filesystem(std::string path, std::string error) {
  std::string text = fmt::format("filesystem error at {}: {}", path, error);
  return VendorError(Kind::Filesystem, std::move(text), std::move(path));
}

VendorError VendorError::serialization(std::string error) {
  return VendorError(Kind::Serialization, "serialization failed: " + error);
}

VendorError VendorError::unsupported_concept(std::string_view concept_name) {
  return VendorError(Kind::UnsupportedConcept, fmt::format("vendor does not support concept {}", concept_name));
}

// Quoting the value keeps its control characters from breaking up the message.
VendorError VendorError::refused(std::string_view what, std::string_view value, std::string_view reason) {
  return VendorError(Kind::Refused, fmt::format("refused {} {}: {}", what, text::debug_quote(value), reason));
}

MapperError MapperError::malformed_json(std::string reader_message) {
  return MapperError(Kind::MalformedJson, "malformed json: " + reader_message);
}

MapperError MapperError::unsupported_event_shape(std::string text) {
  return MapperError(Kind::UnsupportedEventShape, "unsupported event shape: " + text);
}

MapperError MapperError::missing_field(std::string_view field) {
  return MapperError(Kind::MissingField, fmt::format("missing required field: {}", field));
}

MapperError MapperError::invalid_value(std::string_view field, std::string value) {
  return MapperError(Kind::InvalidValue, fmt::format("invalid value for {}: {}", field, value));
}

// Boost's result finds this by argument-dependent lookup when value() is called on a failed
// result, so the name, signature and namespace must stay as they are.
void throw_exception_from_error(const VendorError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.to_string()), loc);
}

void throw_exception_from_error(const MapperError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.to_string()), loc);
}

// The hasher must be handed over here because it carries the random key; bucket count 0 leaves the
// size to the library.
VendorRegistry::VendorRegistry() : map_(0, Hash{RandomKeyedHasher::make()}) {}

// Kinds that compare equal give the same pair, as the map requires.
std::size_t VendorRegistry::Hash::operator()(const VendorKind& k) const noexcept {
  // The tag and the name are hashed apart, so Other("claude") and Claude never share a key.
  return keyed(std::pair<std::string, std::string>(k.is_other() ? "other" : k.text(), k.other_name()));
}

AdapterPtr VendorRegistry::get(const VendorKind& kind) const {
  // An empty registry answers without hashing the kind.
  if (map_.empty()) return nullptr;
  auto it = map_.find(kind);
  return it == map_.end() ? nullptr : it->second;
}

AdapterPtr VendorRegistry::insert(VendorKind kind, AdapterPtr adapter) {
  auto it = map_.find(kind);
  if (it != map_.end()) {
    // The old handle is moved out before the slot is overwritten, so the caller receives it and
    // decides when it is released.
    AdapterPtr previous = std::move(it->second);
    it->second = std::move(adapter);
    return previous;
  }
  map_.emplace(std::move(kind), std::move(adapter));
  return nullptr;
}

std::vector<VendorKind> VendorRegistry::kinds() const {
  std::vector<VendorKind> out;
  out.reserve(map_.size());
  for (const auto& [k, _] : map_) out.push_back(k);
  return out;
}

}  // namespace kelvo::coding_cli
