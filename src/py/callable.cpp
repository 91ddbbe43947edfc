#include "py/builders.hpp"

namespace kelvo::py {

void build_callable(Module& parent) {
  Module m = Module::create("callable");
  parent.attach(m);
}

}  // namespace kelvo::py
