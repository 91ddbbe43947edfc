/*
 * Holds the non-template half of record reading: the texts that describe values, the errors tied
 * to a place in the source, and the readers for scalars. A scalar reader tests the JSON type first
 * and converts only on a match; otherwise it asks its Node for an error. The Node describes the
 * value it holds, looks that value up in the source map when it has one, and attaches the position
 * found. Integer readers also check the range before converting, so a wrong type and a value out
 * of range give different messages.
 */
#include "core/record.hpp"

#include "core/format.hpp"

#include <charconv>
#include <cmath>

#include "core/text.hpp"

namespace kelvo::record {

std::string debug_quote(std::string_view s) { return text::debug_quote(s); }

std::string describe_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  // The sign comes from the sign bit and the digits from the absolute value, so negative zero
  // keeps its minus, which a test for v < 0 would drop.
  if (std::signbit(v)) out.push_back('-');
  text::append_positional(out, text::shortest_digits(std::fabs(v)), true);
  return out;
}

std::string describe(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
    case json::Value::value_t::discarded:
      return "unit value";
    case json::Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::Value::value_t::number_float:
      return fmt::format("floating point `{}`", describe_double(v.get<double>()));
    case json::Value::value_t::string:
      return "string " + debug_quote(v.get_ref<const std::string&>());
    case json::Value::value_t::array:
    case json::Value::value_t::binary:
      return "sequence";
    case json::Value::value_t::object:
      return "map";
  }
  return "unit value";
}

std::string expected_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

// Null both without a source map and when the map has no entry for this value; positioned()
// accepts either.
const json::Position* Node::start() const {
  if (!source_) return nullptr;
  const auto* n = source_->find(*value_);
  return n ? &n->start : nullptr;
}
const json::Position* Node::end() const {
  if (!source_) return nullptr;
  const auto* n = source_->find(*value_);
  return n ? &n->end : nullptr;
}

Error Node::positioned(std::string message, const json::Position* at) {
  if (!at || at->line == 0) return Error(std::move(message), 0, 0);
  return Error(std::move(message), at->line, at->column);
}

Error Node::error(std::string message) const {
  bool container = value_->is_array() || value_->is_object();
  return positioned(std::move(message), container ? start() : end());
}

Error Node::error_at_end(std::string message) const { return positioned(std::move(message), end()); }

Error Node::invalid_type(std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", describe(*value_), expected));
}

Error Node::invalid_value(std::string_view expected) const {
  return error(fmt::format("invalid value: {}, expected {}", describe(*value_), expected));
}

// The span views the source map's own entry rather than a copy, so the map must outlive it.
std::span<const json::SourceMap::Repeat> Node::repeats() const {
  if (!source_) return {};
  const auto* n = source_->find(*value_);
  if (!n) return {};
  return n->repeats;
}

std::optional<Error> Node::duplicate(std::string_view key) const {
  // The error points at the first listed repeat of the key, not at the object. Without a source
  // map the list is empty and nothing is reported.
  for (const auto& r : repeats()) {
    if (r.key == key) return positioned(fmt::format("duplicate field `{}`", key), &r.at);
  }
  return std::nullopt;
}

Error missing_field(const Node& object, std::string_view name) {
  // Placed at the object's end, because only there is it certain that no later key supplies the
  // field.
  return object.error_at_end(fmt::format("missing field `{}`", name));
}

Error unknown_variant(const Node& at, std::string_view found,
                      std::span<const std::string_view> names) {
  return at.error(fmt::format("unknown variant `{}`, expected {}", found, expected_names(names)));
}

Error invalid_length(const Node& at, std::size_t length, std::string_view expected) {
  return at.error_at_end(fmt::format("invalid length {}, expected {}", length, expected));
}

std::string with_elements(std::string_view expecting, std::size_t count) {
  // Only a count of exactly 1 is singular; zero gives "0 elements".
  return fmt::format("{} with {} element{}", expecting, count, count == 1 ? "" : "s");
}

std::string elements_in_sequence(std::size_t count) {
  return fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
}

Result<bool> read_bool(const Node& n) {
  // No coercion: the numbers 0 and 1 and the string "true" are refused as the wrong type.
  if (!n->is_boolean()) return n.invalid_type("a boolean");
  return n->get<bool>();
}

Result<std::string> read_string(const Node& n) {
  if (!n->is_string()) return n.invalid_type("a string");
  return n->get<std::string>();
}

Result<std::filesystem::path> read_path(const Node& n) {
  if (!n->is_string()) return n.invalid_type("path string");
  return std::filesystem::path(n->get_ref<const std::string&>());
}

Result<double> read_f64(const Node& n) {
  // The unsigned test has to come first, because is_number_integer() is true for unsigned values
  // as well, and reading one above the int64 maximum as signed would turn it negative.
  if (n->is_number_unsigned()) return static_cast<double>(n->get<std::uint64_t>());
  if (n->is_number_integer()) return static_cast<double>(n->get<std::int64_t>());
  if (n->is_number_float()) return n->get<double>();
  return n.invalid_type("f64");
}

Result<float> read_f32(const Node& n) {
  // Integers convert straight to float, so they are rounded once; going through double could round
  // twice.
  if (n->is_number_unsigned()) return static_cast<float>(n->get<std::uint64_t>());
  if (n->is_number_integer()) return static_cast<float>(n->get<std::int64_t>());
  if (n->is_number_float()) return static_cast<float>(n->get<double>());
  return n.invalid_type("f32");
}

Result<std::uint64_t> read_unsigned(const Node& n, std::uint64_t max, std::string_view expected) {
  if (n->is_number_unsigned()) {
    auto u = n->get<std::uint64_t>();
    if (u > max) return n.invalid_value(expected);
    return u;
  }
  if (n->is_number_integer()) {
    auto i = n->get<std::int64_t>();
    // The sign is tested before the cast; otherwise -1 would become the largest uint64 and pass
    // when max is that large.
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return n.invalid_value(expected);
    return static_cast<std::uint64_t>(i);
  }
  return n.invalid_type(expected);
}

Result<std::int64_t> read_signed(const Node& n, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
  if (n->is_number_unsigned()) {
    auto u = n->get<std::uint64_t>();
    // Comparing as unsigned keeps values above the int64 maximum from wrapping, and needs a max
    // that is not negative. Since min is not consulted here, it must be zero or below.
    if (u > static_cast<std::uint64_t>(max)) return n.invalid_value(expected);
    return static_cast<std::int64_t>(u);
  }
  if (n->is_number_integer()) {
    auto i = n->get<std::int64_t>();
    if (i < min || i > max) return n.invalid_value(expected);
    return i;
  }
  return n.invalid_type(expected);
}

}  // namespace kelvo::record
