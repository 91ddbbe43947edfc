#pragma once
// Python classes of the `sandbox` submodule that other submodules take: the agent-SDK harness
// takes a SandboxClient (`sandbox=`) and uses its harness for workspaces. Each spec() is
// defined in src/py/sandbox.cpp.
#include <memory>

#include "py/frame/class.hpp"
#include "sandbox_harness/harness.hpp"

namespace kelvo::py {

// A `SandboxClient`: one shared sandbox harness. Its `Sandbox` objects and any agent-SDK
// harness given the client hold the same harness.
struct SandboxClientHandle {
  std::shared_ptr<sandbox::SandboxHarness> harness;
};

template <>
struct ClassTraits<SandboxClientHandle> {
  static ClassSpec spec();
};

}  // namespace kelvo::py
