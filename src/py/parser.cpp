#include "py/builders.hpp"

namespace kelvo::py {

void build_parser(Module& parent) {
  Module m = Module::create("parser");
  parent.attach(m);
}

}  // namespace kelvo::py
