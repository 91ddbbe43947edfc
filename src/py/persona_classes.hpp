#pragma once
// Class traits of the `persona` submodule that its guest adapters share: the persona
// records (handed to and read back from Python strategies and reconcilers) and the handles.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/semver.hpp"
#include "persona/emphasis.hpp"
#include "persona/strategies.hpp"
#include "py/core_classes.hpp"

namespace kelvo::py {

// One of the sixteen MBTI codes, by index.
struct MbtiTypeValue {
  std::uint8_t index = 0;
  friend bool operator==(const MbtiTypeValue&, const MbtiTypeValue&) = default;
};
struct ArchetypeValue {
  persona::Archetype value = persona::Archetype::Sage;
  friend bool operator==(const ArchetypeValue&, const ArchetypeValue&) = default;
};
// One of the eight cognitive functions, by index.
struct CognitiveFunctionValue {
  std::uint8_t index = 0;
  friend bool operator==(const CognitiveFunctionValue&, const CognitiveFunctionValue&) = default;
};
// Dominant, auxiliary, tertiary, inferior.
struct CognitiveStackValue {
  std::array<CognitiveFunctionValue, 4> functions;
};
struct TraitRendererValue {};
struct PersonaSetValue {
  struct Entry {
    std::string id;
    std::string label;
    persona::PersonaValue baseline;
  };
  std::string id;
  semver::Version version;
  std::vector<Entry> entries;
};

struct PersonaHandle {
  persona::PersonaStrategyPtr strategy;
};
struct PersonaEmphasisHandle {
  persona::PersonaEmphasisPtr emphasis;
};
struct PersonaReconcilerHandle {
  persona::PersonaReconcilerPtr reconciler;
};

KELVO_DECLARE_CLASS(persona::StyleSpec)
KELVO_DECLARE_CLASS(persona::PersonaMetadata)
KELVO_DECLARE_CLASS(persona::TraitFragment)
KELVO_DECLARE_CLASS(persona::PersonaValue)
KELVO_DECLARE_CLASS(persona::RenderedPersona)
KELVO_DECLARE_CLASS(PersonaSetValue)
KELVO_DECLARE_CLASS(MbtiTypeValue)
KELVO_DECLARE_CLASS(CognitiveFunctionValue)
KELVO_DECLARE_CLASS(CognitiveStackValue)
KELVO_DECLARE_CLASS(ArchetypeValue)
KELVO_DECLARE_CLASS(TraitRendererValue)
KELVO_DECLARE_CLASS(PersonaHandle)
KELVO_DECLARE_CLASS(PersonaEmphasisHandle)
KELVO_DECLARE_CLASS(PersonaReconcilerHandle)

}  // namespace kelvo::py
