#include "callable/fan_out.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "runtime/spawn.hpp"

namespace kelvo::callable {
namespace {

// Owns everything the branch needs, so that it can outlive the fan-out call that started it.
Task<Result<json::Value>> run_branch(CallablePtr branch, json::Value input, CallContext ctx) {
  co_return co_await branch->call(std::move(input), std::move(ctx));
}

}  // namespace

std::string join_keys(const Branches& branches) {
  std::string out;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    if (i > 0) out += ',';
    out += branches[i].first;
  }
  return out;
}

FanOut::FanOut(Branches branches) : label_(fmt::format("fan_out({})", join_keys(branches))) {
  for (auto& [key, branch] : branches) branches_.insert_or_assign(std::move(key), std::move(branch));
}

Task<Result<json::Value>> FanOut::call(json::Value input, CallContext ctx) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Branches still running when the call returns early or is cancelled are cancelled too.
  runtime::TaskGroup<Result<json::Value>> started;
  std::vector<const std::string*> keys;
  started.reserve(branches_.size());
  keys.reserve(branches_.size());
  for (const auto& [key, branch] : branches_) {
    keys.push_back(&key);
    // Each branch begins here, up to its first wait: a branch that hands its work on (a guest
    // call, a request) costs no worker wake-up to start, and the next one starts right after.
    started.push_back(runtime::spawn_here_with_locals(executor, runtime::detail::locals_of(executor),
                                                      run_branch(branch, input, ctx)));
  }
  json::Value merged = json::Value::object();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string* key = keys[i];
    auto joined = co_await started[i].join();
    if (!joined) {
      co_return AgentError::internal(fmt::format("fan_out branch {}: {}", *key, joined.error().to_string()));
    }
    if (!*joined) co_return std::move(joined->error());
    merged[*key] = std::move(**joined);
  }
  co_return merged;
}

CallablePtr fan_out(Branches branches) { return std::make_shared<FanOut>(std::move(branches)); }

}  // namespace kelvo::callable
