// The `host` submodule's builder: each binding file registers one contiguous run of the
// submodule's members, and the runs are called here in registration order.
#include "py/builders.hpp"

namespace kelvo::py {

void add_host_paths_config_and_markdown(Module& m);
void add_hook_definition(Module& m);
void add_agent_loading(Module& m);
void add_host_runtime_and_snapshots(Module& m);
void add_prompt_blocks_and_router(Module& m);
void add_skill_validation_report(Module& m);
void add_skill_selection(Module& m);
void add_skill_scaffolding(Module& m);
void add_hooks(Module& m);
void add_crons(Module& m);
void add_agents_md_routing(Module& m);
void add_gateway(Module& m);
void add_mcp_servers(Module& m);
void add_event_log(Module& m);
void add_skill_curator_and_branches(Module& m);
void add_artifact_cache(Module& m);
void add_eval_suites(Module& m);

void build_host(Module& parent) {
  Module m = Module::create("host");
  add_host_paths_config_and_markdown(m);
  add_hook_definition(m);
  add_agent_loading(m);
  add_host_runtime_and_snapshots(m);
  add_prompt_blocks_and_router(m);
  add_skill_validation_report(m);
  add_skill_selection(m);
  add_skill_scaffolding(m);
  add_hooks(m);
  add_crons(m);
  add_agents_md_routing(m);
  add_gateway(m);
  add_mcp_servers(m);
  add_event_log(m);
  add_skill_curator_and_branches(m);
  add_artifact_cache(m);
  add_eval_suites(m);
  parent.attach(m);
}

}  // namespace kelvo::py
