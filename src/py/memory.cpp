#include "py/builders.hpp"

namespace kelvo::py {

void build_memory(Module& parent) {
  Module m = Module::create("memory");
  parent.attach(m);
}

}  // namespace kelvo::py
