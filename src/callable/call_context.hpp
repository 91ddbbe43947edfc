#pragma once
// The per-call context every callable, tool and workflow step receives.
//
// A context is a plain value that each call owns. Combinators hand each inner call its own
// copy, so an inner callable may change or spend what it is given without the change
// reaching its siblings. Copying copies the trace, the agent id and the budgets, and shares
// the extension values.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "core/budget.hpp"

namespace kelvo::callable {

// Values a caller attaches to a call, one per value type. Copying the map shares the values
// themselves; nothing in the callable kit reads them, they only travel.
class Extensions {
 public:
  // Puts `value` under its type, replacing an earlier value of that type.
  template <class T>
  void insert(std::shared_ptr<T> value) {
    values_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(value));
  }
  // The value of type T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  bool empty() const noexcept { return values_.empty(); }
  std::size_t size() const noexcept { return values_.size(); }

 private:
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

struct CallContext {
  // What a context holds when its caller supplies no values.
  static constexpr std::uint32_t kDefaultTokens = 1'000'000;
  static constexpr std::uint64_t kDefaultTimeMs = 3'600'000;
  static constexpr std::uint64_t kDefaultMoneyMicroUsd = 1'000'000'000;  // 1,000 USD
  static constexpr std::uint32_t kDefaultIterations = 1'000;

  // Trace tags collected on the way down the call tree (with_config appends to it).
  std::vector<std::string> trace;
  // The agent on whose behalf the call runs.
  std::optional<std::string> agent_id;
  Extensions extensions;
  TokenBudget tokens{kDefaultTokens};
  TimeBudget time{kDefaultTimeMs};
  MoneyBudget money = MoneyBudget::from_micro(kDefaultMoneyMicroUsd);
  IterationBudget iterations{kDefaultIterations};

  // The default context: empty trace, no agent id, no extensions and the default budgets.
  static CallContext defaults() { return CallContext{}; }
};

}  // namespace kelvo::callable
