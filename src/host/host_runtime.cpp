#include "host/host_runtime.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "runtime/mutex.hpp"
#include "runtime/run_blocking.hpp"
#include "runtime/time.hpp"

namespace kelvo::host {

namespace {

using namespace std::chrono_literals;

// How long a fresh start waits for a stopping actor of the same name to leave the system.
// The host actor's handler never waits, so this is only a guard against a hang.
constexpr auto kStoppingPredecessorWait = 5s;
// How long shutdown waits for the actors to finish their stop sequence.
constexpr auto kTerminateWait = 5s;

}  // namespace

std::string host_system_name(const std::filesystem::path& root) {
  // The last named component: trailing separators and "." components do not count; a root
  // ending in ".." or made of the file-system root alone has none.
  std::string text = root.native();
  std::optional<std::string> last;
  std::size_t end = text.size();
  while (end > 0) {
    while (end > 0 && text[end - 1] == '/') --end;
    std::size_t begin = text.rfind('/', end == 0 ? 0 : end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    if (end == 0 || begin >= end) break;
    std::string_view part(text.data() + begin, end - begin);
    if (part == ".") {
      end = begin;
      continue;
    }
    if (part != "..") last = std::string(part);
    break;
  }
  if (!last || !text::is_valid_utf8(*last)) return "kelvo-host-default";
  return "kelvo-host-" + *last;
}

std::string sanitize_actor_name(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    auto c = static_cast<unsigned char>(id[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');  // one per character, however many bytes it takes
    i += text::decode_utf8(id, i).length;
  }
  return out;
}

std::string agent_actor_name(std::string_view agent_id) { return "agent-" + sanitize_actor_name(agent_id); }

// One per id with calls in progress: spawn_agent and reload of that id queue on its mutex.
struct HostRuntime::Flight {
  runtime::AsyncMutex mutex;
  std::size_t users = 0;
};

// Enters the id's flight on construction and leaves it (dropping the flight when it was the
// last user) on destruction.
class HostRuntime::FlightTicket {
 public:
  FlightTicket(HostRuntime& host, std::string id) : host_(host), id_(std::move(id)) {
    std::lock_guard lock(host_.flights_m_);
    auto& slot = host_.flights_[id_];
    if (!slot) slot = std::make_shared<Flight>();
    ++slot->users;
    flight_ = slot;
  }
  FlightTicket(const FlightTicket&) = delete;
  FlightTicket& operator=(const FlightTicket&) = delete;
  ~FlightTicket() {
    std::lock_guard lock(host_.flights_m_);
    if (--flight_->users == 0) host_.flights_.erase(id_);
  }
  runtime::AsyncMutex& mutex() { return flight_->mutex; }

 private:
  HostRuntime& host_;
  std::string id_;
  std::shared_ptr<Flight> flight_;
};

HostRuntime::HostRuntime(HostConfig config, std::shared_ptr<actor::ActorSystem> system)
    : config_(std::move(config)), system_(std::move(system)) {}

std::shared_ptr<HostRuntime> HostRuntime::start(HostConfig config, boost::asio::any_io_executor executor) {
  auto system = actor::ActorSystem::create(host_system_name(config.paths.root()), std::move(executor));
  return std::shared_ptr<HostRuntime>(new HostRuntime(std::move(config), std::move(system)));
}

AgentLoader HostRuntime::loader() const { return AgentLoader(config_); }

std::optional<AgentHandle> HostRuntime::live_handle(std::string_view agent_id) const {
  std::shared_lock lock(agents_m_);
  auto it = agents_.find(agent_id);
  if (it == agents_.end() || it->second.stop_requested()) return std::nullopt;
  return it->second;
}

std::optional<AgentHandle> HostRuntime::lookup(std::string_view agent_id) const { return live_handle(agent_id); }

std::size_t HostRuntime::agent_count() const {
  std::shared_lock lock(agents_m_);
  return agents_.size();
}

Task<Result<LoadedAgent>> HostRuntime::load(std::string agent_id) const {
  // File reads stay off the event threads.
  auto self = shared_from_this();
  auto read = [self, id = std::move(agent_id)]() -> Result<LoadedAgent> { return self->loader().load(id); };
  auto reading = runtime::run_blocking(std::move(read));
  co_return co_await std::move(reading);
}

// The public operations hand their work to static coroutines holding the runtime, so a task
// stays valid however long it waits before its first step.
Task<Result<AgentHandle>> HostRuntime::spawn_agent(std::string agent_id) {
  return spawn_on(shared_from_this(), std::move(agent_id));
}

Task<Result<AgentHandle>> HostRuntime::spawn_on(std::shared_ptr<HostRuntime> self, std::string agent_id) {
  if (auto h = self->live_handle(agent_id)) co_return std::move(*h);
  FlightTicket ticket(*self, agent_id);
  auto locking = ticket.mutex().lock();
  auto guard = co_await std::move(locking);
  if (!guard) throw boost::system::system_error(guard.error());
  // Whoever held the flight before may have started it.
  if (auto h = self->live_handle(agent_id)) co_return std::move(*h);
  auto loading = self->load(agent_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return loaded.error();
  auto spawning = self->spawn_loaded(std::move(agent_id), std::move(*loaded));
  co_return co_await std::move(spawning);
}

Task<Result<AgentHandle>> HostRuntime::reload(std::string agent_id) {
  return reload_on(shared_from_this(), std::move(agent_id));
}

Task<Result<AgentHandle>> HostRuntime::reload_on(std::shared_ptr<HostRuntime> self, std::string agent_id) {
  FlightTicket ticket(*self, agent_id);
  auto locking = ticket.mutex().lock();
  auto guard = co_await std::move(locking);
  if (!guard) throw boost::system::system_error(guard.error());
  auto loading = self->load(agent_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return loaded.error();
  if (auto h = self->live_handle(agent_id)) {
    h->actor_ref().tell(AgentHostMsg{AgentHostMsg::Reload{std::make_unique<LoadedAgent>(std::move(*loaded))}});
    co_return std::move(*h);
  }
  auto spawning = self->spawn_loaded(std::move(agent_id), std::move(*loaded));
  co_return co_await std::move(spawning);
}

Task<Result<AgentHandle>> HostRuntime::spawn_loaded(std::string agent_id, LoadedAgent agent) {
  std::string name = agent_actor_name(agent_id);

  // A stopped actor keeps its name until its stop sequence is over: wait for that rather
  // than fail a quick stop-and-start with a name clash.
  std::shared_ptr<AgentLife> predecessor;
  {
    std::shared_lock lock(agents_m_);
    if (auto it = by_actor_name_.find(name); it != by_actor_name_.end()) predecessor = it->second.lock();
  }
  if (predecessor && predecessor->stop_requested() && !predecessor->ended()) {
    auto waiting = runtime::timeout(kStoppingPredecessorWait, predecessor->wait_ended());
    (void)co_await std::move(waiting);
  }
  predecessor.reset();

  auto life = std::make_shared<AgentLife>();
  std::weak_ptr<HostRuntime> weak = weak_from_this();
  // The notice holds the life strongly: a stopping actor must stay findable by name (so that
  // a new start waits for it) even when every handle of it is gone.
  auto on_end = [weak, life, id = agent_id] {
    life->mark_ended();
    if (auto host = weak.lock()) host->forget(id, life.get());
  };
  auto source = std::make_shared<AgentSource>(std::move(agent));
  auto spawned = system_->spawn_top_level(AgentHostActor::props(std::move(source), std::move(on_end)), name);
  // On failure the recipe (and its end notice) is already gone: it found no entry to drop.
  if (!spawned) co_return HostError::message(HostErrorKind::ActorSystem, spawned.error().message());

  AgentHandle handle(agent_id, std::move(*spawned), life);
  {
    std::unique_lock lock(agents_m_);
    agents_.insert_or_assign(agent_id, handle);
    by_actor_name_.insert_or_assign(name, life);
  }
  // An actor that ended before its entry existed would otherwise leave it behind.
  if (life->ended()) forget(agent_id, life.get());
  co_return handle;
}

void HostRuntime::forget(const std::string& agent_id, const AgentLife* life) {
  std::optional<AgentHandle> removed;  // released outside the lock
  std::unique_lock lock(agents_m_);
  if (auto it = agents_.find(agent_id); it != agents_.end() && it->second.life().get() == life) {
    removed = std::move(it->second);
    agents_.erase(it);
  }
  if (auto it = by_actor_name_.find(agent_actor_name(agent_id)); it != by_actor_name_.end()) {
    auto current = it->second.lock();
    if (!current || current.get() == life) by_actor_name_.erase(it);
  }
}

void HostRuntime::stop_agent(std::string_view agent_id) {
  std::optional<AgentHandle> removed;
  std::unique_lock lock(agents_m_);
  auto it = agents_.find(agent_id);
  if (it == agents_.end()) return;
  removed = std::move(it->second);
  agents_.erase(it);
  removed->stop();
}

Task<void> HostRuntime::shutdown() { return shutdown_on(shared_from_this()); }

Task<void> HostRuntime::shutdown_on(std::shared_ptr<HostRuntime> self) {
  std::map<std::string, AgentHandle, std::less<>> taken;
  {
    std::unique_lock lock(self->agents_m_);
    taken.swap(self->agents_);
    for (auto& [id, handle] : taken) handle.stop();
  }
  taken.clear();
  co_await runtime::sleep(10ms);
  auto terminating = runtime::timeout(kTerminateWait, self->system_->terminate());
  (void)co_await std::move(terminating);
}

}  // namespace kelvo::host
