#include "py/builders.hpp"

namespace kelvo::py {

void build_channel(Module& parent) {
  Module m = Module::create("channel");
  parent.attach(m);
}

}  // namespace kelvo::py
