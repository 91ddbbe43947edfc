/*
 * Converts vendor kinds to and from their JSON names. Both directions use one name table indexed
 * by the enum, while the free-form kind is handled apart because it carries its own name.
 */
#include "coding_cli_core/vendor_kind.hpp"

#include <array>
#include <optional>

namespace kelvo::coding_cli {
namespace {

// The order must match VendorKind::Known, since an index is cast to the enum and back: "codex" at
// index 1 is Known::Codex. Other, with value 5, lies past the end, so it must be ruled out before
// indexing.
constexpr std::array<std::string_view, 5> kWireNames = {"claude", "codex", "antigravity", "cursor", "aider"};
// The names an unknown variant is told to choose from, "other" included.
constexpr std::array<std::string_view, 6> kExpected = {"claude", "codex", "antigravity", "cursor", "aider", "other"};

std::optional<VendorKind::Known> named(std::string_view wire) {
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    if (kWireNames[i] == wire) return static_cast<VendorKind::Known>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string VendorKind::text() const {
  if (known_ == Known::Other) return name_;
  return std::string(kWireNames[static_cast<std::size_t>(known_)]);
}

json::Value vendor_to_json(const VendorKind& vendor) {
  if (vendor.is_other()) return json::Value{{"other", vendor.other_name()}};
  return vendor.text();
}

record::Result<VendorKind> read_vendor(const record::Node& node) {
  const json::Value& v = node.value();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (auto k = named(s)) return VendorKind(*k);
    // Caught before the unknown-variant error, which would offer "other" as a valid choice while
    // refusing it.
    if (s == "other") return node.error("invalid type: unit variant, expected newtype variant");
    return record::unknown_variant(node, s, kExpected);
  }
  if (v.is_object()) {
    if (v.size() != 1) return node.invalid_value("map with a single key");
    auto it = v.begin();
    const record::Node inner = node.at(it.value());
    if (auto k = named(it.key())) {
      // {"claude": null} is accepted and equals "claude"; {"claude": 1} fails at the inner node,
      // so the error concerns the value and not the key.
      if (!it.value().is_null()) return inner.invalid_type("unit");
      return VendorKind(*k);
    }
    if (it.key() == "other") {
      auto name = record::read_string(inner);
      if (!name) return name.error();
      return VendorKind::other(std::move(*name));
    }
    return record::unknown_variant(node, it.key(), kExpected);
  }
  return node.invalid_type("string or map");
}

}  // namespace kelvo::coding_cli
