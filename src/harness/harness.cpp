/*
 * Drives one run as a single coroutine: ask for termination, count the iteration, take a step,
 * then either finish or store the new working memory and go round again. The state is a local of
 * that coroutine, so concurrent runs cannot disturb each other's, and the strategies receive it
 * only by const reference.
 */
#include "harness/harness.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "callable/fn_callable.hpp"
#include "core/time.hpp"

namespace kelvo::harness {
namespace {

void emit(const EventBus& bus, const HarnessSpec& spec, std::uint64_t iteration, std::string outcome) {
  bus.emit(events::HarnessIteration{spec.id, iteration, std::move(outcome), spec.initial_token_budget});
}

StepEvent history_entry(std::string label, std::uint64_t iteration) {
  return StepEvent{std::move(label), iteration, static_cast<std::int64_t>(time::now_ms())};
}

// Strategies that complete without suspending would keep the run's executor to
// themselves, and a cancellation is delivered through that executor: so every few
// iterations the run lets it go once and then looks for a cancellation itself.
constexpr std::uint64_t kYieldEvery = 32;

// Posting to the run's own executor gives handlers waiting there, a cancellation among them, a
// chance to run before the state is read. A cancellation leaves as a thrown operation_aborted, not
// as a Result error.
Task<void> yield_and_check_cancelled() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// The by-value HarnessPtr lives in this coroutine's frame and keeps the harness alive until run(),
// which refers to it, has finished.
Task<Result<json::Value>> run_harness(HarnessPtr harness, json::Value, callable::CallContext) {
  co_return co_await harness->run();
}

}  // namespace

Task<Result<json::Value>> Harness::run() const {
  HarnessState state;
  state.remaining_tokens = spec_.initial_token_budget;
  for (;;) {
    // True at iterations 31, 63, 95 and so on, so a run of fewer than 31 steps never makes the
    // extra post.
    if (state.iteration % kYieldEvery == kYieldEvery - 1) co_await yield_and_check_cancelled();
    Result<Verdict> verdict = co_await termination_->should_terminate(state);
    if (!verdict) co_return verdict.error();
    if (verdict->stops()) {
      emit(bus_, spec_, state.iteration, "terminated:" + *verdict->reason);
      co_return std::move(state.working_memory);
    }
    // Counted after the check and before the step: under a cap of 2 the checks see 0, 1 and 2, the
    // steps 1 and 2.
    ++state.iteration;
    Result<StepOutcome> outcome = co_await loop_->step(state);
    if (!outcome) co_return outcome.error();
    if (auto* done = std::get_if<DoneStep>(&*outcome)) {
      state.history.push_back(history_entry(done->label, state.iteration));
      emit(bus_, spec_, state.iteration, "done:" + done->label);
      co_return std::move(done->output);
    }
    auto& next = std::get<ContinueStep>(*outcome);
    state.working_memory = std::move(next.working_memory);
    state.history.push_back(history_entry(next.label, state.iteration));
    // The label may be moved only here, once the history entry has taken its copy.
    emit(bus_, spec_, state.iteration, std::move(next.label));
  }
}

callable::CallablePtr harness_callable(HarnessPtr harness) {
  return callable::make_fn_callable("harness", [harness = std::move(harness)](json::Value input, callable::CallContext ctx) {
    return run_harness(harness, std::move(input), std::move(ctx));
  });
}

}  // namespace kelvo::harness
