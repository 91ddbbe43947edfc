#include "py/builders.hpp"

namespace kelvo::py {

void build_eval(Module& parent) {
  Module m = Module::create("eval");
  parent.attach(m);
}

}  // namespace kelvo::py
