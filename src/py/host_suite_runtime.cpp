#include "py/frame/error.hpp"
#include "py/host_life.hpp"

namespace kelvo::py {

// Until the running host's Python class exists, nothing can be given as `runtime`.
std::unique_ptr<SuiteResponder> runtime_suite_responder(const Args& a, std::size_t i, std::string) {
  try {
    raise(PyExc_TypeError, "'runtime' must be a HostRuntime");
  } catch (const PyErrorSet&) {
    a.prefix_type_error(i);
  }
}

}  // namespace kelvo::py
