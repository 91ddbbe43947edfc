#include "py/builders.hpp"

namespace kelvo::py {

void build_core(Module& parent) {
  Module m = Module::create("core");
  parent.attach(m);
}

}  // namespace kelvo::py
