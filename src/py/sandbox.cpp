#include "py/builders.hpp"

namespace kelvo::py {

void build_sandbox(Module& parent) {
  Module m = Module::create("sandbox");
  parent.attach(m);
}

}  // namespace kelvo::py
