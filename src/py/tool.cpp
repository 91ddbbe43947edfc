#include "py/builders.hpp"

namespace kelvo::py {

void build_tool(Module& parent) {
  Module m = Module::create("tool");
  parent.attach(m);
}

}  // namespace kelvo::py
