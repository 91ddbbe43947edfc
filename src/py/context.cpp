#include "py/builders.hpp"

namespace kelvo::py {

void build_context(Module& parent) {
  Module m = Module::create("context");
  parent.attach(m);
}

}  // namespace kelvo::py
