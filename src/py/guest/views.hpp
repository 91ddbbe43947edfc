#pragma once
// Native records as the plain dicts guest methods receive, and the readings back.
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "core/agent_context.hpp"
#include "core/budget.hpp"
#include "core/json.hpp"
#include "core/memory_item.hpp"
#include "py/frame/ref.hpp"

namespace kelvo::py::guest {

// All but json_to_embedding require the GIL and throw PyErrorSet.
Ref budget_to_py(std::uint32_t remaining, std::uint32_t reserved);
Ref agent_context_to_py(const AgentContext& context);
Ref namespace_to_py(const MemoryNamespace& ns);
Ref store_item_to_py(const MemoryItem& item);
// ValueError "memory namespace must be an object" / "namespace missing scope" /
// "namespace missing id" / "unknown namespace scope {}".
MemoryNamespace namespace_from_py(const json::Value& value);
// "expected array, got {}" / "expected number, got {}".
boost::system::result<std::vector<float>, std::string> json_to_embedding(const json::Value& value);

}  // namespace kelvo::py::guest
