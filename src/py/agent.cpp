#include "py/builders.hpp"

namespace kelvo::py {

void build_agent(Module& parent) {
  Module m = Module::create("agent");
  parent.attach(m);
}

}  // namespace kelvo::py
