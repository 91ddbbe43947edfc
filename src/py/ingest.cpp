#include "py/builders.hpp"

namespace kelvo::py {

void build_ingest(Module& parent) {
  Module m = Module::create("ingest");
  parent.attach(m);
}

}  // namespace kelvo::py
