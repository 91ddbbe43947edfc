/*
 * Declares plain structs and, for each, a ClassTraits specialization that supplies a ClassSpec and
 * a builder name. The adapter holders share one shape, a key beside a shared_ptr, so copying a
 * holder shares its adapter instead of making a second one.
 */
#pragma once
// The Python classes of the `guest` submodule: registration handles and the opaque holders
// of guest adapters.
#include <memory>
#include <string>

#include "py/frame/class.hpp"
#include "py/guest/registry.hpp"
#include "py/guest/store_adapters.hpp"
#include "py/guest/strategy_adapters.hpp"
#include "py/tool_classes.hpp"

namespace kelvo::py {

// Holds strings only, so keeping or copying one keeps no adapter alive.
struct GuestHandle {
  std::string kind;
  std::string key;
};

// The adapter lives until its last shared_ptr goes, so it may outlast this holder; a default-made
// holder has a null one.
struct GuestInstruction {
  std::string key;
  std::shared_ptr<guest::GuestInstructionAdapter> adapter;
};
struct GuestMemoryStrategy {
  std::string key;
  std::shared_ptr<guest::GuestMemoryStrategyAdapter> adapter;
};
struct GuestSkillStrategy {
  std::string key;
  std::shared_ptr<guest::GuestSkillStrategyAdapter> adapter;
};
struct GuestPersona {
  std::string key;
  std::shared_ptr<guest::GuestPersonaAdapter> adapter;
};
struct GuestMemoryStore {
  std::string key;
  std::shared_ptr<guest::GuestMemoryStoreAdapter> adapter;
};
struct GuestEmbedder {
  std::string key;
  std::shared_ptr<guest::GuestEmbedderAdapter> adapter;
};

// spec() is only declared here and needs a definition for each T. Builder must be a constant
// expression: GuestPersona gets builder_name "build_guest_persona".
#define KELVO_GUEST_CLASS(T, Builder)                          \
  template <>                                                  \
  struct ClassTraits<T> {                                      \
    static ClassSpec spec();                                   \
    static constexpr const char* builder_name = Builder;       \
  };

// These specializations must be visible before anything instantiates ClassTraits for the same
// type.
KELVO_GUEST_CLASS(GuestHandle, "")
KELVO_GUEST_CLASS(GuestInstruction, "build_guest_instruction_strategy")
KELVO_GUEST_CLASS(GuestMemoryStrategy, "build_guest_memory_strategy")
KELVO_GUEST_CLASS(GuestSkillStrategy, "build_guest_skill_strategy")
KELVO_GUEST_CLASS(GuestPersona, "build_guest_persona")
KELVO_GUEST_CLASS(GuestMemoryStore, "build_guest_memory_store")
KELVO_GUEST_CLASS(GuestEmbedder, "build_guest_embedder")
#undef KELVO_GUEST_CLASS


// build_guest_toolset(id, version, keys=None), defined with the tool bindings.
Ref build_guest_toolset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kelvo::py
