#include "py/builders.hpp"

namespace kelvo::py {

void build_harness(Module& parent) {
  Module m = Module::create("harness");
  parent.attach(m);
}

}  // namespace kelvo::py
