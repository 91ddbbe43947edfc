/*
 * Turns a Python string into a semantic version, raising ValueError when the parser rejects it.
 */
#include "py/frame/version.hpp"

#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"

namespace kelvo::py {

semver::Version parse_version(PyObject* text) {
  auto parsed = semver::parse(str_view(text));
  if (!parsed) raise(PyExc_ValueError, parsed.error().message);
  return std::move(*parsed);
}

}  // namespace kelvo::py
