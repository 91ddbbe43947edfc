#pragma once
// Python classes of the running host that other host binding files take or return: the
// suite runner takes a HostRuntime (`runtime=`), for example. Each spec() is defined in
// src/py/host_runtime.cpp.
#include <memory>

#include "host/agent_actor.hpp"
#include "host/host_runtime.hpp"
#include "py/frame/class.hpp"

namespace kelvo::py {

// A `HostRuntime` object: a shared handle to one running host (its actor system and agent
// map). Copies of the handle, a Gateway's included, act on the same host.
struct HostRuntimeHandle {
  std::shared_ptr<host::HostRuntime> runtime;
};

template <>
struct ClassTraits<HostRuntimeHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<host::AgentHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<host::IdentitySnapshot> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<host::StatusSnapshot> {
  static ClassSpec spec();
};

}  // namespace kelvo::py
