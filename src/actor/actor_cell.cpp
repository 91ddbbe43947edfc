/*
 * Writes the actor cell's log events and supplies the two waits its loop needs, none of which
 * depend on the message type, so the cell template only calls them. Each logger tests its level
 * before it builds any text. The waits are coroutines: one gives up the thread after a burst, the
 * other bounds an idle wait by the receive timeout.
 */
#include "actor/actor_cell.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "runtime/time.hpp"

namespace kelvo::actor::detail {

void log_handle_panic(const ActorPath& path, const std::string& failure) {
  if (!log::enabled(log::Level::Error, kCellLogTarget)) return;
  log::error(kCellLogTarget, fmt::format("handle panic: {}", failure), "path", path.to_string());
}

void log_max_retries(const ActorPath& path, std::size_t retries, std::uint32_t max) {
  if (!log::enabled(log::Level::Warn, kCellLogTarget)) return;
  log::warn(kCellLogTarget, "supervisor max_retries exceeded; escalating (stop)", "path", path.to_string(), "retries",
            retries, "max", max);
}

void log_child_failed(const ActorPath& path, const std::string& child, const std::string& error) {
  if (!log::enabled(log::Level::Warn, kCellLogTarget)) return;
  log::warn(kCellLogTarget, fmt::format("child failed: {}", error), "path", path.to_string(), "child", child);
}

void log_watched_terminated(const ActorPath& self, const ActorPath& watched) {
  if (!log::enabled(log::Level::Debug, kCellLogTarget)) return;
  log::debug(kCellLogTarget, "watched actor terminated", "self_path", self.to_string(), "watched", watched.to_string());
}

// The cell also passes "decider" and "factory" as the hook, which gives "factory failed: the
// factory returned no actor".
void log_hook_failed(const ActorPath& path, std::string_view hook, const std::string& failure) {
  if (!log::enabled(log::Level::Error, kCellLogTarget)) return;
  log::error(kCellLogTarget, fmt::format("{} failed: {}", hook, failure), "path", path.to_string());
}

Task<void> yield_now() {
  // post never resumes the caller inline, so handlers already queued on the executor get their
  // turn.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

Task<bool> wait_or_time_out(Task<Wake> wait, std::chrono::steady_clock::duration timeout) {
  auto bounded = runtime::timeout(timeout, std::move(wait));
  auto outcome = co_await std::move(bounded);
  // The Wake itself is dropped: on true the cell reads its queues again, on false it handles a
  // ReceiveTimeout.
  co_return outcome.has_value();
}

}  // namespace kelvo::actor::detail
