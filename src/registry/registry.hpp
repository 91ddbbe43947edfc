#pragma once
// The artifact registry: published versions of artifacts, kept in memory under (kind, id,
// version), with a gated publish that refuses a version whose evaluation pass rate has
// regressed against a baseline.
//
// All operations may be called from any thread, concurrently. The map is sharded; a writer
// takes its key's shard for writing, a reader for reading, one operation at a time. Records
// are immutable once stored and shared by reference, so a record handed out stays valid
// after it has been replaced or the registry released.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/semver.hpp"

namespace kelvo::registry {

enum class ArtifactKind : std::uint8_t { ToolSet, Skill, Persona, Agent, Workflow, Harness, HarnessSet, Channel, Avatar };

inline constexpr std::array<ArtifactKind, 9> kArtifactKinds = {
    ArtifactKind::ToolSet,  ArtifactKind::Skill,   ArtifactKind::Persona,    ArtifactKind::Agent, ArtifactKind::Workflow,
    ArtifactKind::Harness,  ArtifactKind::HarnessSet, ArtifactKind::Channel, ArtifactKind::Avatar};

// "tool_set", "skill", "persona", "agent", "workflow", "harness", "harness_set", "channel",
// "avatar".
std::string_view artifact_kind_name(ArtifactKind kind) noexcept;
// Exactly one of the names above (lower case, nothing trimmed).
std::optional<ArtifactKind> parse_artifact_kind(std::string_view name) noexcept;
// "unknown artifact kind: {name}", the name debug-quoted.
std::string unknown_kind_message(std::string_view name);

struct ArtifactRecord {
  ArtifactKind kind = ArtifactKind::ToolSet;
  std::string id;
  semver::Version version;
  json::Value payload;
  std::int64_t published_at_ms = 0;
  std::optional<float> baseline_pass_rate;  // set only by a gated publish given a baseline
  std::optional<float> current_pass_rate;   // set only by a gated publish
};
using RecordPtr = std::shared_ptr<const ArtifactRecord>;

struct EvalSummary {
  float pass_rate = 0.0f;
};

// The gate alone: refuses (Policy) when a baseline is given and current + tolerance <
// baseline in 32-bit arithmetic, with "regression: pass_rate {:.3} < baseline {:.3} - tol
// {:.3}". A rate or tolerance that is NaN is refused too ("regression gate: {} is NaN",
// naming pass_rate, baseline or tol), since no comparison with it can pass honestly.
Result<void> check_gate(float current, std::optional<float> baseline, float tolerance);

namespace detail {
struct Key {
  ArtifactKind kind;
  std::string id;
  semver::Version version;
  friend bool operator==(const Key&, const Key&) = default;
};
// SipHash-1-3 under keys drawn at random for each registry.
struct KeyHash {
  std::uint64_t k0 = 0, k1 = 0;
  std::size_t operator()(const Key& key) const noexcept;
};
}  // namespace detail

class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the record under its key, replacing a record already there. Never fails.
  RecordPtr publish(ArtifactRecord record);
  // Runs the gate; when it passes, stores the record with its current pass rate set and its
  // baseline pass rate set to the baseline (absent without one). A refusal stores nothing.
  Result<RecordPtr> publish_gated(ArtifactRecord record, EvalSummary current, std::optional<EvalSummary> baseline,
                                  float tolerance);

  RecordPtr get(ArtifactKind kind, std::string_view id, const semver::Version& version) const;
  // Every record of the kind, in the map's own order. Each shard is read consistently, the
  // whole map not at one instant.
  std::vector<RecordPtr> list(ArtifactKind kind) const;
  // The record of that kind and id with the greatest version (semantic-version precedence,
  // then build metadata: none ranks lowest), or null.
  RecordPtr latest(ArtifactKind kind, std::string_view id) const;

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<detail::Key, RecordPtr, detail::KeyHash> records;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_for(const detail::Key& key) const;

  detail::KeyHash hash_;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace kelvo::registry
