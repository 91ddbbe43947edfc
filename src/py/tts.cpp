#include "py/builders.hpp"

namespace kelvo::py {

void build_tts(Module& parent) {
  Module m = Module::create("tts");
  parent.attach(m);
}

}  // namespace kelvo::py
