#pragma once
// Names of actors: the address of the system that owns an actor and the path below its root.
//
//   ActorPath user = ActorPath::root(ActorAddress::local("kelvo-host-h")).child("user");
//   ActorPath a = user.child("agent-a");
//   a.to_string();          // "kact://kelvo-host-h/user/agent-a"
//   a.elements_string();    // "/user/agent-a"
//
// Paths are values: compared field by field and hashed over exactly the fields that equality
// compares, so they serve as keys of hash sets and maps.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::actor {

// The protocol word of every address this runtime creates.
inline constexpr std::string_view kProtocol = "kact";

struct ActorAddress {
  std::string protocol;
  std::string system;
  std::optional<std::string> host;    // always absent for local actors
  std::optional<std::uint16_t> port;  // always absent for local actors

  // The address of a local system: the fixed protocol word, `system`, no host, no port.
  static ActorAddress local(std::string system);

  // "proto://system@host:port" when both host and port are present, else "proto://system"
  // (an address with a host but no port prints without its host).
  std::string to_string() const;

  friend bool operator==(const ActorAddress&, const ActorAddress&) = default;
};

class ActorPath {
 public:
  ActorPath() = default;
  ActorPath(ActorAddress address, std::vector<std::string> elements, std::uint64_t uid = 0)
      : address_(std::move(address)), elements_(std::move(elements)), uid_(uid) {}

  // The root of a system: no elements, uid 0.
  static ActorPath root(ActorAddress address) { return ActorPath(std::move(address), {}); }

  // A copy of this path's address, its elements followed by `name`, and uid 0.
  ActorPath child(std::string name) const;

  const ActorAddress& address() const noexcept { return address_; }
  const std::vector<std::string>& elements() const noexcept { return elements_; }
  std::uint64_t uid() const noexcept { return uid_; }
  // The last element, or an empty view for a root path.
  std::string_view name() const noexcept;

  // "/" followed by the elements joined with "/"; "/" for a path without elements.
  std::string elements_string() const;
  // The address text immediately followed by the element part.
  std::string to_string() const;

  friend bool operator==(const ActorPath&, const ActorPath&) = default;

 private:
  ActorAddress address_;
  std::vector<std::string> elements_;
  std::uint64_t uid_ = 0;
};

}  // namespace kelvo::actor

template <>
struct std::hash<kelvo::actor::ActorAddress> {
  std::size_t operator()(const kelvo::actor::ActorAddress& a) const noexcept;
};

template <>
struct std::hash<kelvo::actor::ActorPath> {
  std::size_t operator()(const kelvo::actor::ActorPath& p) const noexcept;
};
