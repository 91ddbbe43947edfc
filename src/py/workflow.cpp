#include "py/builders.hpp"

namespace kelvo::py {

void build_workflow(Module& parent) {
  Module m = Module::create("workflow");
  parent.attach(m);
}

}  // namespace kelvo::py
