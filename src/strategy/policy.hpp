#pragma once
// Grants and per-call caps, how a child body narrows them under its parent, and the verdict
// a policy strategy returns.
//
// Narrowing never grants more than either side. An allow list is either unrestricted or an
// explicit list of names, and an explicit empty list grants nothing: so an empty
// intersection stays "nothing", and only a side that sets no list at all inherits the
// other side's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelvo::strategy {

class AllowList {
 public:
  // Every name is allowed.
  static AllowList any() { return AllowList(); }
  // Exactly these names (in this order, duplicates kept); none when the list is empty.
  static AllowList only(std::vector<std::string> names) { return AllowList(std::move(names)); }

  bool unrestricted() const noexcept { return !names_.has_value(); }
  // The listed names; empty when unrestricted.
  const std::vector<std::string>& names() const noexcept;
  bool permits(std::string_view name) const noexcept;

  friend bool operator==(const AllowList&, const AllowList&) = default;

 private:
  AllowList() = default;
  explicit AllowList(std::vector<std::string> names) : names_(std::move(names)) {}

  std::optional<std::vector<std::string>> names_;
};

struct Policy {
  // Tool-set ids that may be used.
  AllowList allowed_toolsets = AllowList::any();
  // Cap on tokens per model call.
  std::optional<std::uint32_t> max_tokens_per_call;
  // Cap on spend per call, in millionths of a US dollar.
  std::optional<std::uint64_t> max_money_micro_usd_per_call;
  // Model names that may be used.
  AllowList allowed_models = AllowList::any();

  friend bool operator==(const Policy&, const Policy&) = default;
};

// Field by field:
//   allow lists: an unrestricted side yields the other side's list; two lists yield the
//     child's entries (child order, child duplicates) that also occur in the parent's.
//   caps: both set, the smaller; one set, that one; neither, none.
Policy narrow(const Policy& parent, const Policy& child);

struct PolicyDecision {
  enum class Kind : std::uint8_t { Allow, Deny };

  Kind kind = Kind::Allow;
  // Present for a denial.
  std::optional<std::string> reason;

  static PolicyDecision allow() { return PolicyDecision{}; }
  static PolicyDecision deny(std::string reason) { return PolicyDecision{Kind::Deny, std::move(reason)}; }

  // "allow" or "deny".
  std::string_view kind_name() const noexcept;

  friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;
};

// Judges a use (`subject`, e.g. a tool-set or model name; absent when the caller names
// none) under a policy. Answers at once.
class PolicyStrategy {
 public:
  virtual ~PolicyStrategy();
  virtual Result<PolicyDecision> evaluate(const Policy& policy, std::optional<std::string_view> subject) = 0;
};

}  // namespace kelvo::strategy
