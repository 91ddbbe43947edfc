#include "py/builders.hpp"

namespace kelvo::py {

void build_persona(Module& parent) {
  Module m = Module::create("persona");
  parent.attach(m);
}

}  // namespace kelvo::py
