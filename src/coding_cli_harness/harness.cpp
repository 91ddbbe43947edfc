/*
 * Builds the harness with its shared state and keeps the list of live interactive sessions.
 * local_default() supplies the standard parts to make(), which creates the object under shared
 * ownership. The list functions each take sessions_m_ themselves, shared for reading and exclusive
 * for changes, so none may be called with that lock already held.
 */
#include "coding_cli_harness/harness.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/throw_exception.hpp>

#include "coding_cli_isolator/local_isolator.hpp"
#include "coding_cli_vendor_antigravity/antigravity_adapter.hpp"
#include "coding_cli_vendor_claude/claude_adapter.hpp"
#include "coding_cli_vendor_codex/codex_adapter.hpp"

namespace kelvo::coding_cli {
namespace {

// A capacity of 0 becomes 1 before the channel is made; 512 stays 512.
EventSender make_broadcast(std::size_t capacity) {
  auto channel = runtime::broadcast::channel<CliEvent>(capacity == 0 ? 1 : capacity);
  // The harness keeps no receiver of its own: events sent while nobody listens are dropped.
  return std::move(channel.value().first);
}

}  // namespace

// The kind is lost here: a catcher gets a std::runtime_error with the display text alone.
void throw_exception_from_error(const CodingCliError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.to_string()), loc);
}

// Every call creates new adapters, so two default registries share none.
VendorRegistry default_vendor_registry() {
  VendorRegistry registry;
  (void)registry.insert(VendorKind::Claude, std::make_shared<claude::ClaudeAdapter>());
  (void)registry.insert(VendorKind::Codex, std::make_shared<codex::CodexAdapter>());
  (void)registry.insert(VendorKind::Antigravity, std::make_shared<antigravity::AntigravityAdapter>());
  return registry;
}

// events_ reads the member config_, since the parameter has been moved from by then; config_ must
// therefore stay declared before events_.
CodingCliHarness::CodingCliHarness(Private, HarnessConfig config, VendorRegistry vendors,
                                   std::shared_ptr<const Isolator> isolator, std::shared_ptr<SessionStore> store)
    : config_(std::move(config)),
      vendors_(std::make_shared<const VendorRegistry>(std::move(vendors))),
      isolator_(std::move(isolator)),
      store_(std::move(store)),
      events_(make_broadcast(config_.event_channel_capacity)),
      cancel_flag_(std::make_shared<std::atomic<bool>>(false)) {}

// Starting and stopping interactive sessions call shared_from_this(), which throws unless a
// shared_ptr owns the harness.
std::shared_ptr<CodingCliHarness> CodingCliHarness::make(HarnessConfig config, VendorRegistry vendors,
                                                         std::shared_ptr<const Isolator> isolator,
                                                         std::shared_ptr<SessionStore> store) {
  return std::make_shared<CodingCliHarness>(Private{}, std::move(config), std::move(vendors), std::move(isolator),
                                            std::move(store));
}

std::shared_ptr<CodingCliHarness> CodingCliHarness::local_default(HarnessConfig config) {
  return make(std::move(config), default_vendor_registry(), std::make_shared<LocalIsolator>(),
              std::make_shared<InMemorySessionStore>());
}

// Copies the handles, so the caller can walk them without the lock, and a session removed
// meanwhile lives on until the copy goes.
std::vector<std::shared_ptr<InteractiveSession>> CodingCliHarness::sessions() const {
  std::shared_lock lock(sessions_m_);
  return sessions_;
}

// Does not check the session limit, yet the added session counts towards it in reserve_slot().
void CodingCliHarness::register_interactive(std::shared_ptr<InteractiveSession> session) {
  std::unique_lock lock(sessions_m_);
  sessions_.push_back(std::move(session));
}

// Returns the first match in registration order, or null when there is none, which stop() reports
// as session not found.
std::shared_ptr<InteractiveSession> CodingCliHarness::find_interactive(std::string_view id) const {
  std::shared_lock lock(sessions_m_);
  for (const auto& s : sessions_)
    if (s->id == id) return s;
  return nullptr;
}

void CodingCliHarness::remove_interactive(std::string_view id) {
  std::vector<std::shared_ptr<InteractiveSession>> removed;  // released outside the lock
  std::unique_lock lock(sessions_m_);
  // Stable, so the remaining sessions keep their registration order: removing a from a, b, a gives
  // b, a, a with keep at index 1. With an unknown id keep is the end and nothing changes.
  auto keep = std::stable_partition(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s->id != id; });
  // Handles move out before the erase, which would otherwise drop possibly last references under
  // the lock.
  removed.assign(std::make_move_iterator(keep), std::make_move_iterator(sessions_.end()));
  sessions_.erase(keep, sessions_.end());
  lock.unlock();
}

}  // namespace kelvo::coding_cli
