#include "py/builders.hpp"

namespace kelvo::py {

void build_voice_extras(Module& parent) {
  Module m = Module::create("voice_extras");
  parent.attach(m);
}

}  // namespace kelvo::py
