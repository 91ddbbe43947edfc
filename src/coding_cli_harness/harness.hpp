#pragma once
// The coding-CLI harness: drives the coding-agent programs through their vendor adapters,
// headless (output mapped to events on the harness's broadcast and folded into a run record
// that the session store keeps) or interactive (inside tmux under a pseudo-terminal).
//
// Held through shared handles: every copy sees the same registry, store, broadcast, session
// list and cancel flag. A headless run takes its own handles on what it uses, so it goes on
// if the harness is dropped meanwhile; interactive starts and stops keep the harness alive
// until they end.
//
// Locking: the session list's lock is held only for one list operation, never across a
// suspension and never while anything else is locked.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "coding_cli_core/event_stream.hpp"
#include "coding_cli_core/request.hpp"
#include "coding_cli_core/vendor_adapter.hpp"
#include "coding_cli_harness/error.hpp"
#include "coding_cli_harness/session.hpp"
#include "coding_cli_harness/store.hpp"
#include "coding_cli_isolator/isolator.hpp"

namespace kelvo::coding_cli {

struct HarnessConfig {
  std::optional<std::string> default_model;  // applied to requests without a model
  std::size_t max_concurrent_sessions = 16;  // live interactive sessions at once
  std::size_t event_channel_capacity = 512;  // rounded up to a power of two; at least 1
};

// Claude, Codex and Antigravity (with its default configuration).
VendorRegistry default_vendor_registry();

class CodingCliHarness : public std::enable_shared_from_this<CodingCliHarness> {
  struct Private {};

 public:
  CodingCliHarness(Private, HarnessConfig config, VendorRegistry vendors, std::shared_ptr<const Isolator> isolator,
                   std::shared_ptr<SessionStore> store);

  // An event capacity of 0 is taken as 1.
  static std::shared_ptr<CodingCliHarness> make(HarnessConfig config, VendorRegistry vendors,
                                                std::shared_ptr<const Isolator> isolator,
                                                std::shared_ptr<SessionStore> store);
  // The default configuration (or `config`), the default vendors, the local isolator and an
  // empty in-memory store.
  static std::shared_ptr<CodingCliHarness> local_default(HarnessConfig config = {});

  const HarnessConfig& config() const noexcept { return config_; }
  const std::shared_ptr<SessionStore>& store() const noexcept { return store_; }

  // The registry's kinds, in its table order.
  std::vector<VendorKind> vendors() const { return vendors_->kinds(); }
  // A stream of every event sent from now on.
  CliEventStream events() const { return CliEventStream(events_.subscribe()); }

  // A snapshot of the live interactive sessions, in registration order.
  std::vector<std::shared_ptr<InteractiveSession>> sessions() const;
  void register_interactive(std::shared_ptr<InteractiveSession> session);
  std::shared_ptr<InteractiveSession> find_interactive(std::string_view id) const;
  // Removes every live session with this id.
  void remove_interactive(std::string_view id);

  // From now on every headless run of this harness, running or later, ends as cancelled
  // when it next receives a line of output. Never cleared.
  void cancel() noexcept { cancel_flag_->store(true); }

  // Runs one request to completion. Dropping the run before it ended kills its process.
  Task<CliResult<SessionRecord>> run_headless(CliRequest request) const;
  Task<CliResult<std::shared_ptr<InteractiveSession>>> start_interactive(CliRequest request);
  Task<CliResult<void>> stop_session(std::string id);

 private:
  // A place under the session limit, held from the check until the session is registered
  // (or the start failed), so that starts running side by side cannot pass it together.
  class Slot;
  std::optional<Slot> reserve_slot();
  static Task<CliResult<std::shared_ptr<InteractiveSession>>> start(std::shared_ptr<CodingCliHarness> self,
                                                                    CliRequest request);
  static Task<CliResult<void>> stop(std::shared_ptr<CodingCliHarness> self, std::string id);

  HarnessConfig config_;
  std::shared_ptr<const VendorRegistry> vendors_;
  std::shared_ptr<const Isolator> isolator_;
  std::shared_ptr<SessionStore> store_;
  EventSender events_;
  std::shared_ptr<std::atomic<bool>> cancel_flag_;

  mutable std::shared_mutex sessions_m_;
  std::vector<std::shared_ptr<InteractiveSession>> sessions_;
  std::size_t reserved_ = 0;  // starts between their limit check and their registration
};

}  // namespace kelvo::coding_cli
