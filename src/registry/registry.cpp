/*
 * Keeps versioned artifact records in sharded hash maps and guards gated publishing with a
 * pass-rate check. Each operation on a single version builds a full key, hashes it to find one
 * shard, then locks only that shard. Queries across versions walk the shards in turn, locking one
 * at a time. Gated publishing runs the check first and then goes through the ordinary publish
 * path.
 */
#include "registry/registry.hpp"

#include <cmath>
#include <mutex>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/format.hpp"

namespace kelvo::registry {

namespace {

// Indexed by the enumerator's numeric value, so the order must match ArtifactKind and a new kind
// needs its name at the same position.
constexpr std::array<std::string_view, 9> kNames = {"tool_set", "skill",       "persona", "agent", "workflow",
                                                    "harness",  "harness_set", "channel", "avatar"};

}  // namespace

std::string_view artifact_kind_name(ArtifactKind kind) noexcept { return kNames[static_cast<std::size_t>(kind)]; }

std::optional<ArtifactKind> parse_artifact_kind(std::string_view name) noexcept {
  for (ArtifactKind kind : kArtifactKinds) {
    if (artifact_kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

std::string unknown_kind_message(std::string_view name) {
  return "unknown artifact kind: " + text::debug_quote(name);
}

Result<void> check_gate(float current, std::optional<float> baseline, float tolerance) {
  // A NaN would make the comparison below false, which would wave any release through.
  if (std::isnan(current)) return AgentError::policy("regression gate: pass_rate is NaN");
  if (baseline && std::isnan(*baseline)) return AgentError::policy("regression gate: baseline is NaN");
  if (std::isnan(tolerance)) return AgentError::policy("regression gate: tol is NaN");
  // Comes after the NaN checks, so a NaN rate or tolerance is refused even when there is no
  // baseline to compare with.
  if (!baseline) return {};
  // With current 0.80 and tolerance 0.05, a baseline of 0.90 is refused and one of 0.82 passes.
  // Exact equality passes too.
  const float allowed = current + tolerance;
  if (allowed < *baseline) {
    return AgentError::policy(fmt::format("regression: pass_rate {} < baseline {} - tol {}", text::fixed_f32(current, 3),
                                          text::fixed_f32(*baseline, 3), text::fixed_f32(tolerance, 3)));
  }
  return {};
}

// The 0xff bytes mark where a variable-length string ends. Without the second one, pre "ab" with
// an empty build would feed the same bytes as pre "a" with build "b".
std::size_t detail::KeyHash::operator()(const Key& key) const noexcept {
  hash::SipHasher13 h(k0, k1);
  h.write_u8(static_cast<std::uint8_t>(key.kind));
  h.write(key.id);
  h.write_u8(0xff);
  h.write_u64(key.version.major);
  h.write_u64(key.version.minor);
  h.write_u64(key.version.patch);
  h.write(key.version.pre);
  h.write_u8(0xff);
  h.write(key.version.build);
  return static_cast<std::size_t>(h.finish());
}

Registry::Registry() {
  std::random_device rd;
  auto draw = [&rd] { return (static_cast<std::uint64_t>(rd()) << 32) | rd(); };
  hash_.k0 = draw();
  hash_.k1 = draw();
  // Each map copies the hasher, so the keys must be drawn before this line. They must stay fixed
  // afterwards, or stored records would be looked for in the wrong shard.
  for (Shard& shard : shards_) shard.records = std::unordered_map<detail::Key, RecordPtr, detail::KeyHash>(0, hash_);
}

// The shift leaves a value from 0 to 63, which the remainder folds onto 16 shards: 37 goes to
// shard 5.
Registry::Shard& Registry::shard_for(const detail::Key& key) const {
  // The top bits pick the shard; the map inside uses the low ones.
  return shards_[(hash_(key) >> 58) % kShards];
}

RecordPtr Registry::publish(ArtifactRecord record) {
  // Copied out of the record before the next line moves it away.
  detail::Key key{record.kind, record.id, record.version};
  auto stored = std::make_shared<const ArtifactRecord>(std::move(record));
  RecordPtr previous;  // released after the lock
  Shard& shard = shard_for(key);
  {
    std::unique_lock lock(shard.mutex);
    // A new key gets a null slot here, so a first publish leaves nothing to release.
    RecordPtr& slot = shard.records[std::move(key)];
    previous = std::exchange(slot, stored);
  }
  return stored;
}

Result<RecordPtr> Registry::publish_gated(ArtifactRecord record, EvalSummary current,
                                          std::optional<EvalSummary> baseline, float tolerance) {
  std::optional<float> base;
  if (baseline) base = baseline->pass_rate;
  if (auto gate = check_gate(current.pass_rate, base, tolerance); !gate) return gate.error();
  // Overwrites whatever the caller had put in the record, clearing it when no baseline was given.
  record.baseline_pass_rate = base;
  record.current_pass_rate = current.pass_rate;
  return publish(std::move(record));
}

RecordPtr Registry::get(ArtifactKind kind, std::string_view id, const semver::Version& version) const {
  detail::Key key{kind, std::string(id), version};
  const Shard& shard = shard_for(key);
  std::shared_lock lock(shard.mutex);
  auto it = shard.records.find(key);
  // The shared pointer is copied before the lock is released, so a concurrent replacement cannot
  // free the record being returned.
  return it == shard.records.end() ? nullptr : it->second;
}

std::vector<RecordPtr> Registry::list(ArtifactKind kind) const {
  std::vector<RecordPtr> out;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [key, record] : shard.records) {
      if (key.kind == kind) out.push_back(record);
    }
  }
  return out;
}

// The version is part of the hash, so versions of one id are scattered over the shards and all
// must be scanned.
RecordPtr Registry::latest(ArtifactKind kind, std::string_view id) const {
  RecordPtr best;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [key, record] : shard.records) {
      if (key.kind != kind || key.id != id) continue;
      // Of two equal candidates the later one is kept.
      if (!best || record->version >= best->version) best = record;
    }
  }
  return best;
}

}  // namespace kelvo::registry
