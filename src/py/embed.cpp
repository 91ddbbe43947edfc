#include "py/builders.hpp"

namespace kelvo::py {

void build_embed(Module& parent) {
  Module m = Module::create("embed");
  parent.attach(m);
}

}  // namespace kelvo::py
