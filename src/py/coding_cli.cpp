#include "py/builders.hpp"

namespace kelvo::py {

void build_coding_cli(Module& parent) {
  Module m = Module::create("coding_cli");
  parent.attach(m);
}

}  // namespace kelvo::py
