#include "py/builders.hpp"

namespace kelvo::py {

void build_host(Module& parent) {
  Module m = Module::create("host");
  parent.attach(m);
}

}  // namespace kelvo::py
