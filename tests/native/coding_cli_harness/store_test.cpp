/*
 * Checks the order and replacement rules of the in-memory session store, the harness's list of
 * interactive sessions, and what a default harness is set up with. The helpers build records with
 * fixed start times and sessions with no terminal behind them, so no vendor program has to run.
 */
#include <gtest/gtest.h>

#include "scripted.hpp"

namespace kelvo::coding_cli {
namespace {

SessionRecord at(std::string id, int seconds) {
  SessionRecord r = SessionRecord::make(std::move(id), VendorKind::Claude);
  // Counted from the clock's epoch and not from now, so the newest-first order depends on the
  // numbers alone.
  r.started_at = Timestamp{} + std::chrono::seconds(seconds);
  return r;
}

TEST(InMemoryStore, PutReplacesGetCopiesListIsNewestFirst) {
  InMemorySessionStore store;
  EXPECT_FALSE(testing::run(store.get("missing")));
  for (auto [id, s] : {std::pair{"a", 10}, {"b", 30}, {"c", 20}}) ASSERT_TRUE(testing::run(store.put(at(id, s))));
  // Moves a from oldest (10) to newest (40). The list must then read a 40, b 30, c 20, with a in
  // it once.
  SessionRecord replaced = at("a", 40);
  replaced.final_text = "second";
  ASSERT_TRUE(testing::run(store.put(replaced)));
  EXPECT_EQ(testing::run(store.get("a"))->final_text, "second");
  auto ids = [&](std::size_t limit) {
    std::vector<std::string> out;
    for (auto& r : *testing::run(store.list(limit))) out.push_back(r.run_id);
    return out;
  };
  EXPECT_TRUE(ids(0).empty());
  EXPECT_EQ(ids(2), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(99), (std::vector<std::string>{"a", "b", "c"}));
}

// The receiving end of the command channel is dropped on return, so nothing would serve keys or
// resizes; these sessions are good for their id only.
std::shared_ptr<InteractiveSession> session(std::string id) {
  auto out = runtime::broadcast::channel<PtyOutput>(4).value();
  auto [tx, rx] = runtime::mpsc::channel<PtyCommand>(4);
  return std::make_shared<InteractiveSession>(
      InteractiveSession{CliRequest{}, std::move(id), "t", VendorKind::Claude, std::move(out.first), std::move(tx), utc_now()});
}

TEST(SessionList, RegistrationOrderFindAndRemove) {
  auto h = CodingCliHarness::local_default();
  EXPECT_TRUE(h->sessions().empty());
  for (const char* id : {"x", "y", "x", "z"}) h->register_interactive(session(id));
  EXPECT_EQ(h->find_interactive("y")->id, "y");
  EXPECT_FALSE(h->find_interactive("w"));
  h->remove_interactive("w");
  EXPECT_EQ(h->sessions().size(), 4u);
  // x was registered twice, and one removal takes out both entries.
  h->remove_interactive("x");
  std::vector<std::string> left;
  for (auto& s : h->sessions()) left.push_back(s->id);
  EXPECT_EQ(left, (std::vector<std::string>{"y", "z"}));
}

TEST(Harness, TheDefaultHarnessAndItsVendors) {
  auto h = CodingCliHarness::local_default();
  EXPECT_EQ(h->config().max_concurrent_sessions, 16u);
  EXPECT_EQ(h->config().event_channel_capacity, 512u);
  EXPECT_FALSE(h->config().default_model);
  std::vector<std::string> names;
  for (auto& v : h->vendors()) names.push_back(v.text());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"antigravity", "claude", "codex"}));
  auto registry = default_vendor_registry();
  EXPECT_FALSE(registry.get(VendorKind::Aider));
  // The text matches a registered vendor, but a kind made with other() is not the built-in kind of
  // the same name.
  EXPECT_FALSE(registry.get(VendorKind::other("claude")));
  EXPECT_EQ(registry.get(VendorKind::Antigravity)->display_name(), "Antigravity CLI");
}

}  // namespace
}  // namespace kelvo::coding_cli
