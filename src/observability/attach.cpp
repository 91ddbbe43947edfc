#include "observability/attach.hpp"

#include <deque>
#include <mutex>
#include <utility>

#include "runtime/spawn.hpp"
#include "runtime/task_locals.hpp"

namespace kelvo::observability {

namespace {

struct Delivery {
  Event event;
  runtime::TaskLocals locals;  // the emitter's
};

// The queue of one attachment. At most one drain task runs at a time; it is started by the
// emit that finds the queue idle and ends when it finds the queue empty.
struct Deliveries : std::enable_shared_from_this<Deliveries> {
  explicit Deliveries(TracerPtr t) : tracer(std::move(t)) {}

  TracerPtr tracer;
  std::mutex mutex;
  std::deque<Delivery> queue;
  bool draining = false;

  void push(const Event& event) {
    bool start = false;
    {
      std::lock_guard lock(mutex);
      queue.push_back(Delivery{event, runtime::current_locals()});
      start = !std::exchange(draining, true);
    }
    if (start) runtime::spawn(delivery_runtime(), drain(shared_from_this()));
  }

  static Task<void> deliver_one(TracerPtr tracer, Event event) {
    Result<void> ignored = co_await tracer->on_event(event);
    (void)ignored;
  }

  static Task<void> drain(std::shared_ptr<Deliveries> self) {
    for (;;) {
      std::optional<Delivery> next;
      {
        std::lock_guard lock(self->mutex);
        if (self->queue.empty()) {
          self->draining = false;
          co_return;
        }
        next.emplace(std::move(self->queue.front()));
        self->queue.pop_front();
      }
      // Each event is handed over with the values of the task that emitted it.
      auto handle = runtime::spawn_with_locals(delivery_runtime(), std::move(next->locals),
                                               deliver_one(self->tracer, std::move(next->event)));
      auto joined = co_await handle.join();
      (void)joined;
    }
  }
};

}  // namespace

runtime::Runtime& delivery_runtime() { return runtime::Runtime::named("kelvo-tracing", 2); }

void attach_tracer(EventBus& bus, TracerPtr tracer, RunTreeBuilderPtr builder) {
  if (builder) RunTreeBuilder::attach(builder, bus);
  auto deliveries = std::make_shared<Deliveries>(std::move(tracer));
  bus.subscribe([deliveries](const Event& event) { deliveries->push(event); });
}

}  // namespace kelvo::observability
