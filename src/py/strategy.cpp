#include "py/builders.hpp"

namespace kelvo::py {

void build_strategy(Module& parent) {
  Module m = Module::create("strategy");
  parent.attach(m);
}

}  // namespace kelvo::py
