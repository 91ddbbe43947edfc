#include "py/builders.hpp"

namespace kelvo::py {

void build_org(Module& parent) {
  Module m = Module::create("org");
  parent.attach(m);
}

}  // namespace kelvo::py
