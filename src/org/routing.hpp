#pragma once
// Routers pick one child of an organisation unit for a request.
//
// Routers are shared: one may serve several units and any number of concurrent requests.
// RoundRobinRouter takes its position with one atomic fetch-and-add; LoadAwareRouter holds
// its lock for the resize, the choice and the increment together, never across a wait.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "callable/callable.hpp"
#include "core/error.hpp"
#include "runtime/task.hpp"

namespace kelvo::org {

struct Child {
  std::string label;
  callable::CallablePtr callable;
};

using Children = std::vector<Child>;

class OrgRoutingStrategy {
 public:
  virtual ~OrgRoutingStrategy();
  // The chosen child's callable. Fails (internal) when there are no children.
  virtual Task<Result<callable::CallablePtr>> route(const Children& children, std::string_view key) = 0;
};

using RouterPtr = std::shared_ptr<OrgRoutingStrategy>;

// Child number counter mod the number of children; the key is ignored.
class RoundRobinRouter final : public OrgRoutingStrategy {
 public:
  Task<Result<callable::CallablePtr>> route(const Children& children, std::string_view key) override;
  Result<callable::CallablePtr> pick(const Children& children);

 private:
  std::atomic<std::uint64_t> counter_{0};
};

// The position routed to least often so far (lowest position on ties); counts only grow
// and follow the number of children (appended as zeros, dropped from the end).
class LoadAwareRouter final : public OrgRoutingStrategy {
 public:
  static std::shared_ptr<LoadAwareRouter> for_size(std::size_t n);
  Task<Result<callable::CallablePtr>> route(const Children& children, std::string_view key) override;
  Result<callable::CallablePtr> pick(const Children& children);
  std::vector<std::uint32_t> counts() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> counts_;
};

// The first child whose label contains the key, both lower-cased with the full Unicode
// mapping; the first child when none does (or the key is empty).
class CapabilityMatchRouter final : public OrgRoutingStrategy {
 public:
  Task<Result<callable::CallablePtr>> route(const Children& children, std::string_view key) override;
  static Result<callable::CallablePtr> pick(const Children& children, std::string_view key);
};

}  // namespace kelvo::org
