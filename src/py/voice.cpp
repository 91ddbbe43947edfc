#include "py/builders.hpp"

namespace kelvo::py {

void build_voice(Module& parent) {
  Module m = Module::create("voice");
  parent.attach(m);
}

}  // namespace kelvo::py
