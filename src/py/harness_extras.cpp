#include <fmt/format.h>

#include <optional>

#include "py/builders.hpp"

namespace kelvo::py {
namespace {

// The named attribute of `parent` as a module; empty when absent, TypeError when present
// but not a module.
std::optional<Module> submodule_of(Module& parent, const char* name) {
  Ref attr = parent.find_attr(name);
  if (!attr) return std::nullopt;
  if (!PyModule_Check(attr.get())) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyModule'", Py_TYPE(attr.get())->tp_name));
  }
  return Module(std::move(attr));
}

}  // namespace

void register_harness_extras(Module& parent) {
  std::optional<Module> harness = submodule_of(parent, "harness");
  std::optional<Module> guest = submodule_of(parent, "guest");
  (void)harness;
  (void)guest;
}

}  // namespace kelvo::py
