#pragma once
// Python classes of the `host` submodule whose native values several host binding files
// return or take (each spec() is defined in the file that registers the class).
#include "host/agent_definition.hpp"
#include "host/config.hpp"
#include "host/hook_definition.hpp"
#include "host/markdown.hpp"
#include "host/paths.hpp"
#include "host/routing.hpp"
#include "host/skill_file.hpp"
#include "py/frame/class.hpp"

namespace kelvo::py {

#define KELVO_HOST_CLASS(T)    \
  template <>                  \
  struct ClassTraits<T> {      \
    static ClassSpec spec();   \
  };

KELVO_HOST_CLASS(host::HostPaths)
KELVO_HOST_CLASS(host::AgentPaths)
KELVO_HOST_CLASS(host::HostConfig)
KELVO_HOST_CLASS(host::ProviderConfig)
KELVO_HOST_CLASS(host::MarkdownDoc)
KELVO_HOST_CLASS(host::SkillDefinition)
KELVO_HOST_CLASS(host::HookDefinition)
KELVO_HOST_CLASS(host::AgentDefinition)
KELVO_HOST_CLASS(host::LoadedAgent)
KELVO_HOST_CLASS(host::AgentLoader)
KELVO_HOST_CLASS(host::AgentRouter)
KELVO_HOST_CLASS(host::AgentsRoutingRules)

#undef KELVO_HOST_CLASS

}  // namespace kelvo::py
