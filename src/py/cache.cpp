#include "py/builders.hpp"

namespace kelvo::py {

void build_cache(Module& parent) {
  Module m = Module::create("cache");
  parent.attach(m);
}

}  // namespace kelvo::py
