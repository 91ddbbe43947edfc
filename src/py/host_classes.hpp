#pragma once
// Python classes of the `host` submodule whose native values other host binding files
// return or take (each spec() is defined in the file that registers the class).
#include "host/paths.hpp"
#include "py/frame/class.hpp"

namespace kelvo::py {

template <>
struct ClassTraits<host::HostPaths> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<host::AgentPaths> {
  static ClassSpec spec();
};

}  // namespace kelvo::py
