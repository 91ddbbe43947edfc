#include "py/builders.hpp"

namespace kelvo::py {

void build_registry(Module& parent) {
  Module m = Module::create("registry");
  parent.attach(m);
}

}  // namespace kelvo::py
