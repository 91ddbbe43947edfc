// The two tasks that drive an interactive session's terminal client: one copies its output
// to the session's broadcast, the other applies the queued commands and, at the end, waits
// for the client and announces its exit.
#include <boost/asio/error.hpp>

#include "coding_cli_harness/session.hpp"
#include "core/log.hpp"
#include "runtime/spawn.hpp"

namespace kelvo::coding_cli {
namespace {

constexpr std::string_view kLogTarget = "kelvo_agents_coding_cli_harness::pty_pump";

// Ends when the client's output channel closes. That end is not announced here: the exit message
// comes from pump_pty_input, which knows the exit code.
Task<void> pump_pty_output(ChunkReceiver chunks, runtime::broadcast::Sender<PtyOutput> output) {
  for (;;) {
    auto receiving = chunks.recv();
    auto chunk = co_await std::move(receiving);
    if (!chunk) break;
    output.send(PtyData{std::move(*chunk)});
  }
}

// Owns the client for the rest of its life. The loop ends on a closed queue, a stop command or an
// input that takes no more bytes, and all three lead to the same wait and exit message.
Task<void> pump_pty_input(runtime::mpsc::Receiver<PtyCommand> commands, ProcessPtr client,
                          std::optional<ChunkSender> input, runtime::broadcast::Sender<PtyOutput> output) {
  for (bool running = true; running;) {
    auto receiving = commands.recv();
    auto command = co_await std::move(receiving);
    if (!command) break;
    if (auto* keys = std::get_if<PtyKeys>(&*command)) {
      // Without an input channel keys are dropped, but the loop goes on so that resizes and the
      // stop still work.
      if (!input) continue;
      auto sending = input->send(std::move(keys->bytes));
      if (!co_await std::move(sending)) running = false;
    } else if (auto* size = std::get_if<PtyResize>(&*command)) {
      auto resizing = client->resize(size->cols, size->rows);
      auto resized = co_await std::move(resizing);
      // A failed resize is only logged; the session carries on with its commands.
      if (!resized) log::warn(kLogTarget, "pty resize failed", "error", resized.error().to_string());
    } else {
      running = false;
    }
  }
  // Nothing here kills the client, so this lasts until it exits by itself or is ended from
  // elsewhere.
  auto waiting = client->wait();
  auto exited = co_await std::move(waiting);
  // A failed wait is still announced, without a code, because readers rely on this message to end.
  output.send(PtyExited{exited ? exited->code : std::nullopt});
}

}  // namespace

PtyPump spawn_pty_pump(const boost::asio::any_io_executor& ex, ProcessPtr client) {
  auto channel = runtime::broadcast::channel<PtyOutput>(kPtyOutputCapacity);
  runtime::broadcast::Sender<PtyOutput> output = std::move(channel.value().first);
  auto [command_tx, command_rx] = runtime::mpsc::channel<PtyCommand>(kPtyCommandCapacity);
  std::optional<ChunkReceiver> chunks = client->take_output();
  // Both channel ends must be taken before the client is moved into the input pump below.
  std::optional<ChunkSender> input = client->take_input();
  // Each pump gets its own copy of the sender and the returned PtyPump keeps another, so the
  // broadcast stays open after both pumps end.
  if (chunks) runtime::spawn(ex, pump_pty_output(std::move(*chunks), output)).detach();
  runtime::spawn(ex, pump_pty_input(std::move(command_rx), std::move(client), std::move(input), output)).detach();
  return PtyPump{std::move(output), std::move(command_tx)};
}

Task<std::optional<Chunk>> PtyReader::read() {
  while (!ended_) {
    auto receiving = rx_.recv();
    auto message = co_await std::move(receiving);
    if (message) {
      if (auto* data = std::get_if<PtyData>(&*message)) co_return std::move(data->bytes);
      ended_ = true;
      break;
    }
    const auto& code = message.error().code;
    // Lagging loses messages but not the subscription, so the next receive goes on with what is
    // still held.
    if (code == runtime::runtime_errc::lagged) continue;
    // Cancellation leaves ended_ unset, so a later read can continue.
    if (code == boost::asio::error::operation_aborted) throw boost::system::system_error(code);
    ended_ = true;
  }
  co_return std::nullopt;
}

Task<bool> InteractiveSession::send_keys(Chunk bytes) const {
  // This copy lives in the coroutine frame and so stays valid while the send waits for room.
  runtime::mpsc::Sender<PtyCommand> queue = pty_commands;
  auto sending = queue.send(PtyKeys{std::move(bytes)});
  auto sent = co_await std::move(sending);
  co_return static_cast<bool>(sent);
}

// True means queued, not applied: a resize that fails later shows only in the pump's log.
Task<bool> InteractiveSession::resize(std::uint16_t cols, std::uint16_t rows) const {
  runtime::mpsc::Sender<PtyCommand> queue = pty_commands;
  auto sending = queue.send(PtyResize{cols, rows});
  auto sent = co_await std::move(sending);
  co_return static_cast<bool>(sent);
}

}  // namespace kelvo::coding_cli
