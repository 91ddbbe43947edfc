#pragma once
// A deterministic backend that never listens: it reports a configured text (or one naming the
// input's size), so that agents, the harness and voice sessions run end to end without a
// network or a model.
#include <cstdint>
#include <optional>
#include <string>

#include "stt_core/stt_runtime.hpp"

namespace kelvo::stt_core {

// The mock's record; its sessions report the same one.
const Capabilities& mock_capabilities();

class MockSttRuntime final : public SttRuntime {
 public:
  MockSttRuntime(std::optional<std::string> text, std::optional<std::string> language)
      : text_(std::move(text)), language_(std::move(language)) {}

  const Capabilities& capabilities() const override { return mock_capabilities(); }
  // Custom "mock".
  SttBackendKind backend_kind() const override { return SttBackendKind::custom("mock"); }
  TransportKind transport_kind() const override { return TransportKind::LocalModel; }

  // One segment holding the text; a file's size is read on the blocking pool, never its
  // content. Files and buffers last 0.5 s; samples last n / (rate × channels) seconds.
  Task<SttResult<Transcript>> transcribe(AudioInput input, TranscribeOptions options) const override;
  // A fresh MockSttSession; the options are not read.
  Task<SttResult<StreamingSessionPtr>> open_stream(StreamOptions options) const override;

 private:
  std::optional<std::string> text_;
  std::optional<std::string> language_;
};

// The mock's live session. Every push queues a Partial "(partial {bytes so far})"; the first
// finish queues the Final holding the session's text; close ends the event stream once what is
// queued has been read. Its queue is unbounded and every events() call is a view of it. No
// operation fails; events that cannot be queued any more are dropped.
class MockSttSession final : public StreamingSession {
 public:
  explicit MockSttSession(std::optional<std::string> text)
      : MockSttSession(std::move(text), runtime::mpsc::unbounded_channel<StreamItem>()) {}

  const Capabilities& capabilities() const override { return mock_capabilities(); }
  Task<SttResult<void>> push_audio(Bytes chunk) override;
  Task<SttResult<void>> finish() override;
  Task<SttResult<void>> close() override;
  EventStreamPtr events() override;

 private:
  MockSttSession(std::optional<std::string> text, std::pair<ItemSender, ItemReceiver> queue);

  std::string text_;
  ItemSender tx_;
  std::shared_ptr<ItemReceiver> rx_;
  std::uint64_t total_ = 0;
  bool finished_ = false;
};

}  // namespace kelvo::stt_core
