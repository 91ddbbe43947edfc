#pragma once
// Which coding-agent program a request, an event or a run record belongs to.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/record.hpp"

namespace kelvo::coding_cli {

class VendorKind {
 public:
  enum class Known : std::uint8_t { Claude, Codex, Antigravity, Cursor, Aider, Other };

  VendorKind() = default;
  constexpr VendorKind(Known k) : known_(k) {}  // NOLINT: the five named kinds read naturally
  static VendorKind other(std::string name) {
    VendorKind v(Known::Other);
    v.name_ = std::move(name);
    return v;
  }

  static constexpr Known Claude = Known::Claude;
  static constexpr Known Codex = Known::Codex;
  static constexpr Known Antigravity = Known::Antigravity;
  static constexpr Known Cursor = Known::Cursor;
  static constexpr Known Aider = Known::Aider;

  Known known() const noexcept { return known_; }
  bool is_other() const noexcept { return known_ == Known::Other; }
  // The free-form name of an `Other` vendor (empty for the named ones).
  const std::string& other_name() const noexcept { return name_; }

  // The wire name of the five named kinds, the carried name unchanged for `Other`: the form
  // error texts, listings and reprs show.
  std::string text() const;

  friend bool operator==(const VendorKind& a, const VendorKind& b) noexcept {
    return a.known_ == b.known_ && (a.known_ != Known::Other || a.name_ == b.name_);
  }

 private:
  Known known_ = Known::Claude;
  std::string name_;
};

// The JSON form: the wire name as a string; `Other` as {"other": name}.
json::Value vendor_to_json(const VendorKind& vendor);

// Reads the JSON form: a wire name, or an object with one key naming the variant (null for
// the named kinds, a string for "other"). The bare string "other" is refused, since `Other`
// needs its name.
record::Result<VendorKind> read_vendor(const record::Node& node);

}  // namespace kelvo::coding_cli

template <>
struct kelvo::record::Read<kelvo::coding_cli::VendorKind> {
  static Result<kelvo::coding_cli::VendorKind> read(const Node& n) { return kelvo::coding_cli::read_vendor(n); }
};
