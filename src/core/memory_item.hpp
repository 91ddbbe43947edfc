#pragma once
// The memory records exchanged between the turn pipeline and memory strategies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/json.hpp"

namespace kelvo {

// In ordinal order.
enum class MemoryKind : std::uint8_t {
  Episodic,
  Semantic,
  Working,
  Scratchpad,
};

// "episodic", "semantic", "working", "scratchpad".
std::string_view memory_kind_name(MemoryKind kind) noexcept;
// Exactly one of the four names, case-sensitive; anything else gives nothing.
std::optional<MemoryKind> parse_memory_kind(std::string_view name) noexcept;

// Whose memory an item is: exactly one of an agent, a team or an organisation.
class MemoryNamespace {
 public:
  // Alternatives in ordinal order: Agent, Team, Org.
  using Scope = std::variant<AgentId, TeamId, OrgId>;

  explicit MemoryNamespace(AgentId id) : scope_(std::move(id)) {}
  explicit MemoryNamespace(TeamId id) : scope_(std::move(id)) {}
  explicit MemoryNamespace(OrgId id) : scope_(std::move(id)) {}

  static MemoryNamespace agent(AgentId id) { return MemoryNamespace(std::move(id)); }
  static MemoryNamespace team(TeamId id) { return MemoryNamespace(std::move(id)); }
  static MemoryNamespace org(OrgId id) { return MemoryNamespace(std::move(id)); }

  const Scope& scope() const noexcept { return scope_; }
  // "agent", "team" or "org".
  std::string_view scope_name() const noexcept;
  // The wrapped identifier's text.
  const std::string& id() const noexcept;
  // The variant name and the wrapped id's debug text, e.g. Agent(AgentId("a1")).
  std::string debug() const;

  friend bool operator==(const MemoryNamespace&, const MemoryNamespace&) = default;

 private:
  Scope scope_;
};

struct MemoryItem {
  std::string id;
  MemoryKind kind = MemoryKind::Episodic;
  // `namespace` in the record's own vocabulary.
  MemoryNamespace namespace_{AgentId{}};
  json::Value payload;
  // Milliseconds since the Unix epoch (UTC).
  std::int64_t timestamp_ms = 0;
  std::vector<std::string> tags;
};

// One piece of recalled memory offered to a turn.
struct MemoryChunk {
  // The id of the item it came from.
  std::string source_id;
  std::string text;
  float score = 0.0f;
  std::uint32_t estimated_tokens = 0;

  friend bool operator==(const MemoryChunk&, const MemoryChunk&) = default;
};

}  // namespace kelvo
