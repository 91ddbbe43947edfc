#pragma once
// One builder per Python submodule: creates the submodule, registers its classes and
// functions, and attaches it to the parent. Each throws PyErrorSet on failure.
#include "py/frame/module.hpp"

namespace kelvo::py {

void build_errors(Module& parent);
void build_core(Module& parent);
void build_callable(Module& parent);
void build_strategy(Module& parent);
void build_embed(Module& parent);
void build_memory(Module& parent);
void build_instruction(Module& parent);
void build_context(Module& parent);
void build_state(Module& parent);
void build_observability(Module& parent);
void build_org(Module& parent);
void build_registry(Module& parent);
void build_retriever(Module& parent);
void build_ingest(Module& parent);
void build_tool(Module& parent);
void build_skill(Module& parent);
void build_persona(Module& parent);
void build_parser(Module& parent);
void build_cache(Module& parent);
void build_agent(Module& parent);
void build_workflow(Module& parent);
void build_harness(Module& parent);
void build_eval(Module& parent);
void build_host(Module& parent);
void build_guest(Module& parent);
void build_stt(Module& parent);
void build_stt_harness(Module& parent);
void build_coding_cli(Module& parent);
void build_agent_sdk(Module& parent);
void build_sandbox(Module& parent);
void build_channel(Module& parent);
void build_tts(Module& parent);
void build_voice(Module& parent);
void build_voice_extras(Module& parent);
// Adds the harness class built from guest loop strategies and the two guest registration
// functions that come with it; runs after `harness` and `guest` exist.
void register_harness_extras(Module& parent);
// Gives every submodule without a docstring its one-line description; runs last.
void describe_submodules(Module& parent);

}  // namespace kelvo::py
