#include "py/builders.hpp"

namespace kelvo::py {

void build_stt(Module& parent) {
  Module m = Module::create("stt");
  parent.attach(m);
}

}  // namespace kelvo::py
