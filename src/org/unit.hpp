#pragma once
// Organisation units (an Org holds departments, a Department teams, a Team agents; any may
// also hold plain callables) and the callable each one is frozen into.
//
// A unit's callable routes every request to one child and forwards the input unchanged.
// The unit's policy and granted tool sets hold for everything below it:
//   - the per-call caps clamp the budgets of the context the child receives, so a child can
//     never be offered more tokens or money than the unit allows;
//   - the grants travel down in the context as UnitGrants, narrowed at every level (a child
//     unit never widens what its parent granted). Code that uses tool sets or models on a
//     request asks toolset_permitted / model_permitted, which deny anything not granted
//     once the request has passed through a unit.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callable/call_context.hpp"
#include "callable/callable.hpp"
#include "org/routing.hpp"
#include "strategy/policy.hpp"

namespace kelvo::org {

using strategy::Policy;

enum class UnitKind : std::uint8_t { Team, Department, Org };

// What a unit is built from.
struct OrgUnit {
  UnitKind kind = UnitKind::Team;
  std::string id;
  std::string label;
  Children children;
  // Null: a new RoundRobinRouter for a team, a CapabilityMatchRouter otherwise.
  RouterPtr router;
  Policy policy;
  std::vector<std::string> granted_toolsets;
  // Org only: the surrounding body's policy, narrowed by the own policy.
  std::optional<Policy> parent_policy;

  // The parent policy narrowed by the own policy, or the own policy without a parent.
  Policy resolved_policy() const;
};

// The grants a request carries below an organisation unit.
struct UnitGrants {
  Policy policy;
  // Tool-set ids granted along the way and permitted by every policy on the way.
  std::vector<std::string> toolsets;
};

// What the request may use. A context that passed through no unit permits everything; one
// that did permits only what was granted.
bool toolset_permitted(const callable::CallContext& ctx, std::string_view toolset_id);
bool model_permitted(const callable::CallContext& ctx, std::string_view model);

// Freezes the unit: the callable keeps a copy of the children, the router (made now when
// absent), the label, the id (its label()) and the grants. Later changes to `unit` do not
// reach it. Calling it without children fails with internal "{label}: no children" before
// the router is asked; the router's and the child's errors pass through unchanged.
callable::CallablePtr build_unit(const OrgUnit& unit);

// The route of a request: the input's "route" member when the input is an object and the
// member a string, else "".
std::string route_key(const json::Value& input);

// A shared slot naming the agent that runs next.
class ActiveAgent {
 public:
  explicit ActiveAgent(std::string initial) : label_(std::move(initial)) {}
  std::string get() const;
  void set(std::string label);

 private:
  mutable std::mutex mutex_;
  std::string label_;
};

}  // namespace kelvo::org
