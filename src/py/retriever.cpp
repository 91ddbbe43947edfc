#include "py/builders.hpp"

namespace kelvo::py {

void build_retriever(Module& parent) {
  Module m = Module::create("retriever");
  parent.attach(m);
}

}  // namespace kelvo::py
