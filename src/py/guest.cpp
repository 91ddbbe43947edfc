#include "py/builders.hpp"

namespace kelvo::py {

void build_guest(Module& parent) {
  Module m = Module::create("guest");
  parent.attach(m);
}

}  // namespace kelvo::py
