#include "py/builders.hpp"

namespace kelvo::py {

void build_skill(Module& parent) {
  Module m = Module::create("skill");
  parent.attach(m);
}

}  // namespace kelvo::py
