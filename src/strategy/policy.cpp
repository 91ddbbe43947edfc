/*
 * Combines a parent and a child policy so that the result permits nothing either of them forbids.
 * Name lists are intersected and numeric caps take the smaller value; a side that sets no limit
 * leaves the other's in force.
 */
#include "strategy/policy.hpp"

#include <algorithm>

namespace kelvo::strategy {
namespace {

AllowList narrow_list(const AllowList& parent, const AllowList& child) {
  if (child.unrestricted()) return parent;
  if (parent.unrestricted()) return child;
  std::vector<std::string> kept;
  // Parent {a, b} with child {b, c} keeps only b; survivors stay in the child's order.
  for (const std::string& name : child.names()) {
    if (parent.permits(name)) kept.push_back(name);
  }
  return AllowList::only(std::move(kept));
}

template <class T>
std::optional<T> narrow_cap(const std::optional<T>& parent, const std::optional<T>& child) {
  // Caps of 1000 and 400 give 400; with neither set, the result stays uncapped.
  if (parent && child) return std::min(*parent, *child);
  return parent ? parent : child;
}

}  // namespace

const std::vector<std::string>& AllowList::names() const noexcept {
  // Static, so the returned reference stays valid when there is no list to refer to.
  static const std::vector<std::string> kNone;
  return names_ ? *names_ : kNone;
}

bool AllowList::permits(std::string_view name) const noexcept {
  if (!names_) return true;
  return std::find(names_->begin(), names_->end(), name) != names_->end();
}

Policy narrow(const Policy& parent, const Policy& child) {
  Policy out;
  out.allowed_toolsets = narrow_list(parent.allowed_toolsets, child.allowed_toolsets);
  out.allowed_models = narrow_list(parent.allowed_models, child.allowed_models);
  out.max_tokens_per_call = narrow_cap(parent.max_tokens_per_call, child.max_tokens_per_call);
  out.max_money_micro_usd_per_call = narrow_cap(parent.max_money_micro_usd_per_call, child.max_money_micro_usd_per_call);
  return out;
}

std::string_view PolicyDecision::kind_name() const noexcept { return kind == Kind::Deny ? "deny" : "allow"; }

PolicyStrategy::~PolicyStrategy() = default;

}  // namespace kelvo::strategy
