#pragma once
// The awaitable read of a stream handed to Python (an event stream's `recv`, a terminal
// session's `read`): the item is read with the stream held and taken only when the Python
// result is made. An awaitable cancelled just as its item came in has its finished result
// dropped unmade, and the item goes back to the front of the stream for the next read instead
// of being lost (runtime/locked_receiver.hpp).
#include <memory>
#include <optional>
#include <utility>

#include "py/frame/asyncio.hpp"
#include "runtime/locked_receiver.hpp"

namespace kelvo::py {

// `to_py` makes the Python value from the item, or from nothing at the end of the stream; it
// runs with the GIL held, after the stream is free for the next read.
template <class Source, class ToPy>
class HeldItemCompletion final : public Completion {
 public:
  using Reader = runtime::LockedReader<Source>;
  HeldItemCompletion(typename Reader::Held held, ToPy to_py) : held_(std::move(held)), to_py_(std::move(to_py)) {}
  Ref make() override {
    std::optional<typename Reader::Item> item = held_.take();
    return to_py_(std::move(item));
  }

 private:
  typename Reader::Held held_;
  ToPy to_py_;
};

template <class Source, class ToPy>
Task<CompletionPtr> read_held(std::shared_ptr<runtime::LockedReader<Source>> reader, ToPy to_py) {
  auto reading = runtime::LockedReader<Source>::next_held(std::move(reader));
  auto held = co_await std::move(reading);
  co_return std::make_unique<HeldItemCompletion<Source, ToPy>>(std::move(held), std::move(to_py));
}

}  // namespace kelvo::py
