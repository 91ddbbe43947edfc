/*
 * Lets the memory tests call coroutine code as plain functions, by running each task to its end on
 * one shared named runtime, and builds items and namespaces in one line.
 */
#pragma once
// Running memory tasks to completion in tests, and small record builders.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory_item.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace kelvo::memory::testing {

inline runtime::Runtime& pool() { return runtime::Runtime::named("kelvo-test-mem", 2); }

// Only a task that ends without a value throws here. A Result that the task itself returns, error
// or not, is handed on for the test to inspect.
template <class T>
T run(Task<T> task) {
  auto r = runtime::block_on(pool(), std::move(task));
  if (!r) throw std::runtime_error("task ended without a value: " + r.error().to_string());
  return std::move(r.value());
}

// The default payload is a JSON string, so as text it has quotes around the x.
inline MemoryItem item(std::string id, MemoryNamespace ns, std::int64_t ts, json::Value payload = "x") {
  MemoryItem it;
  it.id = std::move(id);
  it.namespace_ = std::move(ns);
  it.timestamp_ms = ts;
  it.payload = std::move(payload);
  return it;
}

inline MemoryNamespace agent_ns(const char* id) { return MemoryNamespace::agent(AgentId(id)); }
inline MemoryNamespace team_ns(const char* id) { return MemoryNamespace::team(TeamId(id)); }
inline MemoryNamespace org_ns(const char* id) { return MemoryNamespace::org(OrgId(id)); }

inline std::vector<std::string> ids(const std::vector<MemoryItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

}  // namespace kelvo::memory::testing
