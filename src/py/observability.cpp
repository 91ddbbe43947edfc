#include "py/builders.hpp"

namespace kelvo::py {

void build_observability(Module& parent) {
  Module m = Module::create("observability");
  parent.attach(m);
}

}  // namespace kelvo::py
