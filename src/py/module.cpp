// The extension module entry point and the import sequence.
#include <atomic>
#include <cstdint>

#include "py/builders.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"

namespace kelvo::py {
namespace {

// The zero after the docstring is the module state size, and the null fields leave out the method
// table, slots and cleanup hooks. Without slots this is single-phase initialisation, which is what
// PyModule_Create2 in init_native expects.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "Module init. Exposed as `kelvo_agents._native`.\n"
    "\n"
    "The exported initialisation symbol is named PyInit_ followed by the library's file\n"
    "name up to its first dot; CPython looks that symbol up when importing the file,\n"
    "so the file must keep the name `_native`.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The value -1 means that no interpreter has imported the module yet.
std::atomic<std::int64_t> interpreter_id{-1};
PyObject* cached_module = nullptr;  // strong reference kept for the life of the process

// describe_submodules comes last, after the builders have run. An exception from a step leaves
// cached_module unset.
void module_body(Module& m) {
  m.add("__version__", check(PyUnicode_FromString("0.21.0")));
  build_errors(m);
  build_core(m);
  build_callable(m);
  build_strategy(m);
  build_embed(m);
  build_memory(m);
  build_instruction(m);
  build_context(m);
  build_state(m);
  build_observability(m);
  build_org(m);
  build_registry(m);
  build_retriever(m);
  build_ingest(m);
  build_tool(m);
  build_skill(m);
  build_persona(m);
  build_parser(m);
  build_cache(m);
  build_agent(m);
  build_workflow(m);
  build_harness(m);
  build_eval(m);
  build_host(m);
  build_guest(m);
  register_harness_extras(m);
  build_stt(m);
  build_stt_harness(m);
  build_coding_cli(m);
  build_agent_sdk(m);
  build_sandbox(m);
  build_channel(m);
  build_tts(m);
  build_voice(m);
  build_voice_extras(m);
  describe_submodules(m);
}

PyObject* init_native() {
  apply_deferred_decrefs();
  PyInterpreterState* interp = PyInterpreterState_Get();
  std::int64_t id = PyInterpreterState_GetID(interp);
  // An extension must not return null without an exception set, so one is supplied if CPython left
  // none.
  if (id == -1) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
  }
  // The first import swaps -1 for its own id. Later the exchange fails and loads the stored id
  // into expected: with 0 stored, id 0 passes and id 1 gets the ImportError.
  std::int64_t expected = -1;
  if (!interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "kelvo_agents._native does not support being imported by more than one interpreter "
                    "in the same process");
    return nullptr;
  }
  if (cached_module != nullptr) return Py_NewRef(cached_module);

  Module m(check(PyModule_Create2(&module_def, 1013)));
  module_body(m);
  // Checked again because cached_module may have been set while module_body ran; the module cached
  // first wins and the hook is installed once.
  if (cached_module == nullptr) {
    install_shutdown_hook(m.get());
    cached_module = Py_NewRef(m.get());
  }
  return Py_NewRef(cached_module);
}

}  // namespace
}  // namespace kelvo::py

// C++ exceptions must not cross into CPython, so guard wraps the call, with nullptr as its failure
// value.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
  return kelvo::py::guard([] { return kelvo::py::init_native(); }, static_cast<PyObject*>(nullptr));
}
