#include "py/builders.hpp"

namespace kelvo::py {

void build_stt_harness(Module& parent) {
  Module m = Module::create("stt_harness");
  parent.attach(m);
}

}  // namespace kelvo::py
