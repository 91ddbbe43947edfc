#pragma once
// The receiving end of a harness's event broadcast: every event sent after the stream was
// made, in order. A stream that falls behind by more than the broadcast holds skips the lost
// events without a word and goes on with the oldest one still kept; recv gives nothing once
// every sender is gone and the kept events are drained.
#include <optional>

#include "coding_cli_core/event.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"

namespace kelvo::coding_cli {

using EventSender = runtime::broadcast::Sender<CliEvent>;

class CliEventStream {
 public:
  explicit CliEventStream(runtime::broadcast::Receiver<CliEvent> rx) : rx_(std::move(rx)) {}

  // The next event, or none once the broadcast is closed. Cancelling the wait throws
  // operation_aborted (as every dropped wait of the tree does) and keeps the stream's place.
  Task<std::optional<CliEvent>> recv();

 private:
  runtime::broadcast::Receiver<CliEvent> rx_;
};

}  // namespace kelvo::coding_cli
