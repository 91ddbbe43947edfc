#pragma once
// What references and cells need of their actor system, through a non-owning link, without
// the system's header (which needs theirs).
#include <memory>
#include <optional>
#include <string_view>

#include "actor/path.hpp"

namespace kelvo::actor {
class ActorSystem;
}

namespace kelvo::actor::detail {

class InboxBase;

// Reports an undeliverable message to the system's dead-letter listener, if the system still
// exists and has one.
void report_dead_letter(const std::weak_ptr<ActorSystem>& system, const ActorPath& recipient,
                        const std::optional<ActorPath>& sender, std::string_view message_type);

// The registry half of an actor's stop: a top-level actor leaves the registry (only its own
// entry, never a newer actor's under the same name), then the observer hears of the stop.
void leave_system(const std::weak_ptr<ActorSystem>& system, const ActorPath& path, const InboxBase* inbox);

}  // namespace kelvo::actor::detail
