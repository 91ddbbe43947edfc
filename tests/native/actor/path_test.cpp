/*
 * Checks how an actor path is printed, extended, compared and hashed, and how a message type gets
 * its name. The path tests are mostly tables of cases built on address(), which gives a plain
 * local address that a case changes in one respect. Everything here is a value computed on the
 * spot, so no system or runtime is started.
 */
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "actor/path.hpp"
#include "actor/type_name.hpp"

namespace kelvo::actor {
namespace {

// Host and port are set independently, so a case can have one without the other.
ActorAddress address(std::optional<std::string> host = std::nullopt, std::optional<std::uint16_t> port = std::nullopt) {
  ActorAddress a = ActorAddress::local("sys");
  a.host = std::move(host);
  a.port = port;
  return a;
}

TEST(ActorPathText, RendersAddressAndElements) {
  struct Case {
    ActorPath path;
    std::string elements;
    std::string full;
  };
  // The "@host:port" part needs both halves: a port without a host is dropped just like a host
  // without a port. A path with no elements prints as a single "/".
  const std::vector<Case> cases = {
      {ActorPath::root(address()), "/", "kact://sys/"},
      {ActorPath(address(), {"user", "agent-a"}), "/user/agent-a", "kact://sys/user/agent-a"},
      {ActorPath(address("h", 2552), {"user"}), "/user", "kact://sys@h:2552/user"},
      // A host without a port is not printed.
      {ActorPath(address("h"), {"user"}), "/user", "kact://sys/user"},
      {ActorPath(address(std::nullopt, 7), {}), "/", "kact://sys/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.path.elements_string(), c.elements) << c.full;
    EXPECT_EQ(c.path.to_string(), c.full);
  }
}

// The child keeps the parent's address but not its uid: 9 becomes 0. A root has no last element,
// so its name is empty.
TEST(ActorPathText, ChildExtendsElementsAndResetsUid) {
  ActorPath parent(address("h", 1), {"user"}, 9);
  ActorPath child = parent.child("a");
  EXPECT_EQ(child.elements(), (std::vector<std::string>{"user", "a"}));
  EXPECT_EQ(child.uid(), 0u);
  EXPECT_EQ(child.address(), parent.address());
  EXPECT_EQ(child.name(), "a");
  EXPECT_EQ(ActorPath::root(address()).name(), "");
}

TEST(ActorPathEquality, ComparesAndHashesEveryField) {
  const ActorPath base(address(), {"user", "a"});
  struct Case {
    const char* what;
    ActorPath other;
    bool equal;
  };
  // address() has no parameter for the protocol, so this variant is changed by hand.
  ActorAddress other_protocol = address();
  other_protocol.protocol = "tcpx";
  // Each unequal case differs from `base` in one respect. The last would print the same "/user/a"
  // as `base`, so equality has to compare the elements one by one and not the joined text.
  const std::vector<Case> cases = {
      {"same fields", ActorPath(address(), {"user", "a"}), true},
      {"uid", ActorPath(address(), {"user", "a"}, 1), false},
      {"protocol", ActorPath(other_protocol, {"user", "a"}), false},
      {"system", ActorPath(ActorAddress::local("other"), {"user", "a"}), false},
      {"host present", ActorPath(address("h"), {"user", "a"}), false},
      {"port present", ActorPath(address(std::nullopt, 1), {"user", "a"}), false},
      {"empty host is still a host", ActorPath(address(""), {"user", "a"}), false},
      {"element", ActorPath(address(), {"user", "b"}), false},
      {"fewer elements", ActorPath(address(), {"user"}), false},
      {"elements joined differently", ActorPath(address(), {"user/a"}), false},
  };
  const std::hash<ActorPath> hash;
  for (const auto& c : cases) {
    EXPECT_EQ(base == c.other, c.equal) << c.what;
    // Only equal paths must agree on their hash; unequal ones may collide, so nothing is asked of
    // them.
    if (c.equal) EXPECT_EQ(hash(base), hash(c.other)) << c.what;
  }
  // Here both sides have a host and a port, so the values themselves must be compared and not just
  // their presence.
  EXPECT_NE(ActorPath(address("h", 1), {}), ActorPath(address("h", 2), {}));
  EXPECT_NE(ActorPath(address("h", 1), {}), ActorPath(address("g", 1), {}));

  std::unordered_set<ActorPath> set;
  for (const auto& c : cases) set.insert(c.other);
  set.insert(base);
  // Eleven insertions leave ten entries.
  EXPECT_EQ(set.size(), cases.size());  // `base` folds into "same fields", the rest stay apart
}

// The declared name is returned as it stands, even though it differs from the type's real scope.
struct Named {
  static constexpr std::string_view type_name = "kelvo_agents_host::actor::AgentHostMsg";
};
struct Unnamed {};

TEST(TypeName, UsesTheDeclaredNameElseTheQualifiedOne) {
  EXPECT_EQ(type_name<Named>(), "kelvo_agents_host::actor::AgentHostMsg");
  // Without a declared name the C++ scope is used, with the unnamed namespace spelled
  // "{anonymous}".
  EXPECT_EQ(type_name<Unnamed>(), "kelvo::actor::{anonymous}::Unnamed");
  // Only the prefix is compared, since what follows depends on how the standard library defines
  // std::string.
  EXPECT_EQ(type_name<std::string>().substr(0, 5), "std::");
}

}  // namespace
}  // namespace kelvo::actor
