#include "py/builders.hpp"

namespace kelvo::py {

void build_instruction(Module& parent) {
  Module m = Module::create("instruction");
  parent.attach(m);
}

}  // namespace kelvo::py
