/*
 * Turns an organisation unit into a callable that routes each request to one child under the
 * unit's limits. build_unit copies the unit into a constant snapshot; each call then picks a
 * child, narrows the grants found in the context, lowers the budgets to match and forwards the
 * request. The grants travel in the context's extensions, where nested units narrow them further
 * and the permission checks read them.
 */
#include "org/unit.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kelvo::org {
namespace {

// Can only lower the value: 500 under a limit of 200 becomes 200, while 100 stays, as does any
// value without a limit.
void cap(std::uint32_t& value, const std::optional<std::uint32_t>& limit) {
  if (limit && value > *limit) value = *limit;
}
void cap(std::uint64_t& value, const std::optional<std::uint64_t>& limit) {
  if (limit && value > *limit) value = *limit;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The grants below a unit: the outer grants (when the request came through another unit)
// narrowed by the unit's own policy, and the unit's tool sets that the narrowed policy and
// the outer grants both permit.
UnitGrants narrowed(const UnitGrants* outer, const Policy& own, const std::vector<std::string>& toolsets) {
  UnitGrants grants;
  grants.policy = outer ? strategy::narrow(outer->policy, own) : own;
  // If the policy permits all of them, outer sets a, b and own sets b, c, b give just b: c fails
  // the outer check and the second b is a duplicate.
  for (const std::string& id : toolsets) {
    if (!grants.policy.allowed_toolsets.permits(id)) continue;
    if (outer && !contains(outer->toolsets, id)) continue;
    if (!contains(grants.toolsets, id)) grants.toolsets.push_back(id);
  }
  return grants;
}

// Shared by all calls of the unit and never changed after build_unit, so later edits to the
// OrgUnit have no effect. The router is held by pointer, and its own state still moves on.
struct Frozen {
  std::string id;
  std::string label;
  Children children;
  RouterPtr router;
  Policy policy;
  std::vector<std::string> toolsets;
};

Task<Result<json::Value>> dispatch(std::shared_ptr<const Frozen> unit, json::Value input, callable::CallContext ctx) {
  // The key must be read before input is moved into the child's call.
  const std::string key = route_key(input);
  if (unit->children.empty()) co_return AgentError::internal(fmt::format("{}: no children", unit->label));
  auto routing = unit->router->route(unit->children, key);
  Result<callable::CallablePtr> chosen = co_await std::move(routing);
  if (!chosen) co_return chosen.error();
  // A router can succeed and still return null, since it passes on whatever callable the child
  // holds.
  if (!*chosen) co_return AgentError::internal(fmt::format("{}: router chose no callable", unit->label));

  auto outer = ctx.extensions.get<UnitGrants>();
  auto grants = std::make_shared<UnitGrants>(narrowed(outer.get(), unit->policy, unit->toolsets));
  // The caps read the grants, so they have to run before the insert below moves the pointer away.
  // ctx is this call's own parameter, so the limits apply to what is passed down.
  cap(ctx.tokens.remaining, grants->policy.max_tokens_per_call);
  cap(ctx.money.remaining_micro_usd, grants->policy.max_money_micro_usd_per_call);
  ctx.extensions.insert(std::move(grants));

  callable::CallablePtr child = std::move(*chosen);
  auto calling = child->call(std::move(input), std::move(ctx));
  co_return co_await std::move(calling);
}

class UnitCallable final : public callable::Callable {
 public:
  explicit UnitCallable(std::shared_ptr<const Frozen> unit) : unit_(std::move(unit)) {}
  Task<Result<json::Value>> call(json::Value input, callable::CallContext ctx) override {
    return dispatch(unit_, std::move(input), std::move(ctx));
  }
  const std::string& label() const override { return unit_->id; }

 private:
  std::shared_ptr<const Frozen> unit_;
};

}  // namespace

Policy OrgUnit::resolved_policy() const {
  if (!parent_policy) return policy;
  return strategy::narrow(*parent_policy, policy);
}

bool toolset_permitted(const callable::CallContext& ctx, std::string_view toolset_id) {
  auto grants = ctx.extensions.get<UnitGrants>();
  // Without grants in the context there is no unit restriction and the answer is yes; with grants,
  // an empty list refuses every tool set.
  return !grants || contains(grants->toolsets, toolset_id);
}

bool model_permitted(const callable::CallContext& ctx, std::string_view model) {
  auto grants = ctx.extensions.get<UnitGrants>();
  // Models are checked against the narrowed policy directly, as no separate list is kept for them.
  return !grants || grants->policy.allowed_models.permits(model);
}

// A missing or non-string "route" gives an empty key instead of an error, which makes
// CapabilityMatchRouter fall back to the first child.
std::string route_key(const json::Value& input) {
  if (!input.is_object()) return {};
  auto it = input.find("route");
  if (it == input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

callable::CallablePtr build_unit(const OrgUnit& unit) {
  auto frozen = std::make_shared<Frozen>();
  frozen->id = unit.id;
  frozen->label = unit.label;
  frozen->children = unit.children;
  frozen->router = unit.router;
  if (!frozen->router) {
    if (unit.kind == UnitKind::Team) {
      // Each build makes its own router here, so units take turns independently unless they were
      // given a common one.
      frozen->router = std::make_shared<RoundRobinRouter>();
    } else {
      frozen->router = std::make_shared<CapabilityMatchRouter>();
    }
  }
  // Only an Org has its parent policy folded in at build time. Other kinds keep their own policy,
  // and outer limits reach them through the grants when a call arrives.
  frozen->policy = unit.kind == UnitKind::Org ? unit.resolved_policy() : unit.policy;
  frozen->toolsets = unit.granted_toolsets;
  return std::make_shared<UnitCallable>(std::move(frozen));
}

std::string ActiveAgent::get() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, because a reference could be overwritten by set once the lock is released.
  return label_;
}

void ActiveAgent::set(std::string label) {
  std::lock_guard lock(mutex_);
  label_ = std::move(label);
}

}  // namespace kelvo::org
