#pragma once
// A loopback service that plays a script to one realtime session, and the checks of what the
// session made of it: each server message with the event texts (describe.hpp) it publishes.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "describe.hpp"
#include "speech_support/fake_ws_server.hpp"

namespace kelvo::testing {

// Server messages, each with what it publishes.
using Script = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Opens a session against the server.
using OpenAt = std::function<tts_core::RealtimeSessionPtr(const FakeWsServer&)>;

// Every event of the script in order, then `last` (done).
inline std::vector<std::string> script_events(const Script& script, std::vector<std::string> last = {"done"}) {
  std::vector<std::string> out;
  for (const auto& [text, items] : script) out.insert(out.end(), items.begin(), items.end());
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

// The session's items are exactly `expected`; once closed, its stream ends with nothing more.
inline void expect_items_then_end(tts_core::RealtimeSession& session, tts_core::RealtimeStream& events,
                                  const std::vector<std::string>& expected) {
  EXPECT_EQ(describe_next(events, expected.size()), expected);
  ASSERT_TRUE(run(session.close()));
  EXPECT_EQ(describe_all(events), std::vector<std::string>{});
}

// A service that reads `reads` client frames (the session's opening messages), sends the
// script's messages as text frames and closes normally.
inline void expect_script(const Script& script, std::size_t reads, const OpenAt& open) {
  FakeWsServer server([&](WsPeer& peer) {
    for (std::size_t i = 0; i < reads; ++i) (void)peer.read();
    for (const auto& [text, events] : script) peer.send_text(text);
    peer.close();
  });
  auto session = open(server);
  auto events = session->events();
  expect_items_then_end(*session, *events, script_events(script));
}

// How the service ends: after these text messages, a close frame with this code and reason;
// the session's items are `items`.
struct CloseCase {
  std::vector<std::string> messages;
  std::uint16_t code = 1000;
  std::string reason;
  std::vector<std::string> items;
};

inline void expect_close_cases(std::span<const CloseCase> cases, std::size_t reads, const OpenAt& open) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "close " << c.code << " \"" << c.reason << "\"");
    FakeWsServer server([&](WsPeer& peer) {
      for (std::size_t i = 0; i < reads; ++i) (void)peer.read();
      for (const auto& m : c.messages) peer.send_text(m);
      peer.close(c.code, c.reason);
    });
    auto session = open(server);
    auto events = session->events();
    expect_items_then_end(*session, *events, c.items);
  }
}

}  // namespace kelvo::testing
