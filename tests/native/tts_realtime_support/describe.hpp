#pragma once
// Realtime event items as short texts, so that a test can compare a whole stream with one
// table: "audio_out #0 [00 01]", "inbound_transcript \"hi\" final", "outbound_text \"hi\" more",
// "barge_in", "done", or "error: {display text}".
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../support/run_task.hpp"
#include "runtime/time.hpp"
#include "tts_core/interfaces.hpp"

namespace kelvo::testing {

inline std::string hex_bytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("{:02x}", c);
  }
  return out;
}

inline std::string describe(const tts_core::RealtimeItem& item) {
  namespace ev = tts_core::realtime_events;
  if (!item) return "error: " + item.error().display();
  const auto& e = *item;
  if (auto* a = std::get_if<ev::AudioOut>(&e)) {
    return fmt::format("audio_out #{} [{}]{}", a->chunk.seq, hex_bytes(a->chunk.bytes.view()),
                       a->chunk.is_final ? " final" : "");
  }
  if (auto* t = std::get_if<ev::InboundTranscript>(&e)) {
    return fmt::format("inbound_transcript \"{}\" {}", t->text, t->is_final ? "final" : "more");
  }
  if (auto* t = std::get_if<ev::OutboundText>(&e)) {
    return fmt::format("outbound_text \"{}\" {}", t->text, t->is_final ? "final" : "more");
  }
  return std::string(tts_core::realtime_event_kind(e));
}

// Every item up to the end of the stream.
inline std::vector<std::string> describe_all(tts_core::RealtimeStream& stream) {
  std::vector<std::string> out;
  for (;;) {
    auto item = run(stream.next());
    if (!item) return out;
    out.push_back(describe(*item));
  }
}

// The next `n` items (the test fails if the stream ends first, or if no item comes within a
// hang guard: a session's stream stays open after its last item until the session lets go).
inline std::vector<std::string> describe_next(tts_core::RealtimeStream& stream, std::size_t n) {
  std::vector<std::string> out;
  while (out.size() < n) {
    auto got = run(runtime::timeout(std::chrono::seconds(30), stream.next()));
    if (!got) {
      ADD_FAILURE() << "no item within 30 s after " << out.size() << " items";
      return out;
    }
    auto& item = *got;
    if (!item) {
      ADD_FAILURE() << "the stream ended after " << out.size() << " items";
      return out;
    }
    out.push_back(describe(*item));
  }
  return out;
}

// What the stream gives within `wait`: an item's text, "end", or "pending" (nothing is lost:
// the waiting read is cancelled without taking an item).
inline std::string probe(tts_core::RealtimeStream& stream,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(150)) {
  auto got = run(runtime::timeout(wait, stream.next()));
  if (!got) return "pending";
  if (!*got) return "end";
  return describe(**got);
}

}  // namespace kelvo::testing
