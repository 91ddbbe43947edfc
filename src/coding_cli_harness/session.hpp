#pragma once
// A live interactive session: the vendor CLI runs inside a detached tmux session, and a tmux
// client attached to it runs under a pseudo-terminal that two pump tasks drive. Terminal
// output goes to the session's broadcast (512 messages); keys and resizes come in through
// its command queue (64 commands).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "coding_cli_core/event.hpp"
#include "coding_cli_core/request.hpp"
#include "coding_cli_isolator/isolator.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/mpsc.hpp"

namespace kelvo::coding_cli {

// Commands of the queue: bytes written to the terminal as they are, a new terminal size, and
// the end (the pump stops taking commands, waits for the client and announces its exit).
struct PtyKeys {
  Chunk bytes;
};
struct PtyResize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct PtyStop {};
using PtyCommand = std::variant<PtyKeys, PtyResize, PtyStop>;

// Messages of the output broadcast: one terminal read (1 to 4096 bytes), and the client's
// exit (its code; none when waiting for it failed), sent once.
struct PtyData {
  Chunk bytes;
};
struct PtyExited {
  std::optional<std::int32_t> code;
};
using PtyOutput = std::variant<PtyData, PtyExited>;

inline constexpr std::size_t kPtyOutputCapacity = 512;
inline constexpr std::size_t kPtyCommandCapacity = 64;

// One subscription to a session's output.
class PtyReader {
 public:
  explicit PtyReader(runtime::broadcast::Receiver<PtyOutput> rx) : rx_(std::move(rx)) {}

  // The next chunk; none for the end of the output (the client exited, or the broadcast
  // closed). A reader that fell behind skips what it lost. Once it has given none it gives
  // none at once ever after: the session keeps its broadcast open, so nothing more comes.
  Task<std::optional<Chunk>> read();

 private:
  runtime::broadcast::Receiver<PtyOutput> rx_;
  bool ended_ = false;
};

struct InteractiveSession {
  CliRequest request;  // with the default model applied
  std::string id;            // "cli-sess-" and a UUID
  std::string tmux_session;  // "kelvo-cli-" and the id
  VendorKind vendor;
  runtime::broadcast::Sender<PtyOutput> pty_output;
  runtime::mpsc::Sender<PtyCommand> pty_commands;
  Timestamp started_at;

  // A reader of the output sent from now on.
  PtyReader subscribe() const { return PtyReader(pty_output.subscribe()); }
  // Queue keys or a resize, waiting for room; false once the input pump has ended.
  Task<bool> send_keys(Chunk bytes) const;
  Task<bool> resize(std::uint16_t cols, std::uint16_t rows) const;
};

struct PtyPump {
  runtime::broadcast::Sender<PtyOutput> output;
  runtime::mpsc::Sender<PtyCommand> commands;
};

// Makes the session's output broadcast and command queue and starts the two pumps over the
// attached client (on the calling executor); nobody waits for them.
PtyPump spawn_pty_pump(const boost::asio::any_io_executor& ex, ProcessPtr client);

}  // namespace kelvo::coding_cli
