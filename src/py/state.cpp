#include "py/builders.hpp"

namespace kelvo::py {

void build_state(Module& parent) {
  Module m = Module::create("state");
  parent.attach(m);
}

}  // namespace kelvo::py
