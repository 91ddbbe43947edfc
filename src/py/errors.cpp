/*
 * Fills the `errors` submodule by walking the Exc values below kExcCount and adding each exception
 * type under its name.
 */
#include "py/builders.hpp"
#include "py/frame/exceptions.hpp"

namespace kelvo::py {

void build_errors(Module& parent) {
  Module m = Module::create("errors");
  for (int i = 0; i < kExcCount; ++i) {
    auto which = static_cast<Exc>(i);
    m.add(exception_name(which), Ref::borrow(exception_type(which)));
  }
  parent.attach(m);
}

}  // namespace kelvo::py
