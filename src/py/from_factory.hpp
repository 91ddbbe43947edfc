#pragma once
// The `*_from_factory(key)` functions of the memory, embed and ingest submodules: the
// target registered under (kind, key), KeyError "no guest factory registered under
// ({kind}, {key})" when there is none, held by a new factory adapter inside a new handle.
//
//   constexpr char kName[] = "embedder_from_factory", kKind[] = "embedder";
//   m.add_function(function<from_factory<EmbedderHandle, guest::FactoryEmbedder, kName, kKind>>(kName, "(key)"));
#include <memory>
#include <string>

#include "py/frame/args.hpp"
#include "py/guest/registry.hpp"

namespace kelvo::py {

template <class Handle, class Adapter, const char* Name, const char* Kind>
Ref from_factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param kKeyParam[] = {{"key"}};
  Args a(Name, kKeyParam, args, nargs, kwnames);
  std::string key = a.get<std::string>(0);
  guest::GuestTarget target = guest::require_guest_factory(Kind, key);
  return new_instance(Handle{std::make_shared<Adapter>(std::move(target))});
}

}  // namespace kelvo::py
