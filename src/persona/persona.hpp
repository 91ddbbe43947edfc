/*
 * Holds the plain value types that persona code passes around, and the interface that produces
 * them. PersonaValue is the form that gets adjusted; RenderedPersona repeats its four fields and
 * adds a token estimate. The Read specialisations at the end declare how records become these
 * types, and PersonaValue has none here.
 */
#pragma once
// The persona records every persona component shares, and how they are read from JSON
// (for example from what a Python persona strategy returns).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/budget.hpp"
#include "core/agent_context.hpp"
#include "core/error.hpp"
#include "core/record.hpp"
#include "runtime/task.hpp"

namespace kelvo::persona {

struct TraitFragment {
  std::string label;
  // Not restricted to a range, and NaN is possible; a NaN weight makes a fragment unequal even to
  // its own copy.
  float weight = 0.0f;
  std::string description;
  friend bool operator==(const TraitFragment&, const TraitFragment&) = default;
};

// An unset field is left out of the prompt text, whereas a tone set to "" is still named there.
struct StyleSpec {
  std::optional<std::string> tone;
  std::optional<std::string> register_;  // `register` in the record form
  std::optional<std::uint8_t> verbosity;
  friend bool operator==(const StyleSpec&, const StyleSpec&) = default;
};

// Values follow the listed order from 0, so inserting a name in the middle renumbers those after
// it.
enum class Clearance : std::uint8_t { Public, Internal, Confidential, Restricted, Mnpi };

struct PersonaMetadata {
  std::optional<std::string> framework;
  // Empty is distinct from Public.
  std::optional<Clearance> clearance;
  std::vector<std::string> compartments;
  friend bool operator==(const PersonaMetadata&, const PersonaMetadata&) = default;
};

struct PersonaValue {
  std::string identity;
  std::vector<TraitFragment> salient_traits;
  StyleSpec style;
  PersonaMetadata metadata;
  friend bool operator==(const PersonaValue&, const PersonaValue&) = default;
};

// Does not derive from PersonaValue, so a field added to both must also be copied in rendered and
// value_of.
struct RenderedPersona {
  std::string identity;
  std::vector<TraitFragment> salient_traits;
  StyleSpec style;
  PersonaMetadata metadata;
  std::uint32_t estimated_tokens = 0;
  friend bool operator==(const RenderedPersona&, const RenderedPersona&) = default;
};

// Yields the persona of one turn, charged to the turn's token budget.
class PersonaStrategy {
 public:
  virtual ~PersonaStrategy();
  // Both arguments are references, so they must stay alive until the returned task has finished.
  virtual Task<Result<RenderedPersona>> resolve(const AgentContext& context, TokenBudget& budget) = 0;
};

}  // namespace kelvo::persona

namespace kelvo::record {

// These declarations must be visible before any use that would instantiate the primary template
// for the same type.
template <>
struct Read<persona::TraitFragment> {
  static Result<persona::TraitFragment> read(const Node& node);
};
template <>
struct Read<persona::StyleSpec> {
  static Result<persona::StyleSpec> read(const Node& node);
};
template <>
struct Read<persona::Clearance> {
  static Result<persona::Clearance> read(const Node& node);
};
template <>
struct Read<persona::PersonaMetadata> {
  static Result<persona::PersonaMetadata> read(const Node& node);
};
template <>
struct Read<persona::RenderedPersona> {
  static Result<persona::RenderedPersona> read(const Node& node);
};

}  // namespace kelvo::record
