#include "py/builders.hpp"

namespace kelvo::py {

void build_agent_sdk(Module& parent) {
  Module m = Module::create("agent_sdk");
  parent.attach(m);
}

}  // namespace kelvo::py
