/*
 * Builds actor paths, renders them as text and hashes them. A path grows downward from a root
 * through child(), which copies the parent and leaves it unchanged. The path hash starts from the
 * address hash and mixes the remaining fields into the same running seed, so a field added to
 * equality needs to be weighed here as well.
 */
#include "actor/path.hpp"

#include <fmt/format.h>

namespace kelvo::actor {

ActorAddress ActorAddress::local(std::string system) {
  return ActorAddress{std::string(kProtocol), std::move(system), std::nullopt, std::nullopt};
}

std::string ActorAddress::to_string() const {
  if (host && port) return fmt::format("{}://{}@{}:{}", protocol, system, *host, *port);
  return fmt::format("{}://{}", protocol, system);
}

ActorPath ActorPath::child(std::string name) const {
  std::vector<std::string> elements;
  elements.reserve(elements_.size() + 1);
  elements.insert(elements.end(), elements_.begin(), elements_.end());
  elements.push_back(std::move(name));
  // The uid is not inherited: a child of a path with uid 7 gets uid 0, and so compares unequal to
  // a path with the same elements and a nonzero uid.
  return ActorPath(address_, std::move(elements), 0);
}

std::string_view ActorPath::name() const noexcept {
  if (elements_.empty()) return {};
  return elements_.back();
}

std::string ActorPath::elements_string() const {
  if (elements_.empty()) return "/";
  std::string out;
  for (const auto& e : elements_) {
    out += '/';
    out += e;
  }
  return out;
}

std::string ActorPath::to_string() const { return address_.to_string() + elements_string(); }

}  // namespace kelvo::actor

namespace {
// Order-dependent mixing of one value into a running hash.
inline void mix(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
}  // namespace

std::size_t std::hash<kelvo::actor::ActorAddress>::operator()(const kelvo::actor::ActorAddress& a) const noexcept {
  std::size_t seed = std::hash<std::string>{}(a.protocol);
  mix(seed, std::hash<std::string>{}(a.system));
  // Presence is mixed in too, so an absent host never hashes like a present empty one.
  mix(seed, a.host ? 1 + std::hash<std::string>{}(*a.host) : 0);
  // Port 0 mixes in 1 and an absent port mixes in 0, so the two stay distinct.
  mix(seed, a.port ? 1 + static_cast<std::size_t>(*a.port) : 0);
  return seed;
}

std::size_t std::hash<kelvo::actor::ActorPath>::operator()(const kelvo::actor::ActorPath& p) const noexcept {
  std::size_t seed = std::hash<kelvo::actor::ActorAddress>{}(p.address());
  mix(seed, p.elements().size());
  for (const auto& e : p.elements()) mix(seed, std::hash<std::string>{}(e));
  mix(seed, static_cast<std::size_t>(p.uid()));
  return seed;
}
