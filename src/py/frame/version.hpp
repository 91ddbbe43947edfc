#pragma once
// Version-string arguments.
#include "core/semver.hpp"
#include "py/frame/python.hpp"

namespace kelvo::py {

// Parses a `str` argument as a semantic version; ValueError with the parser's message.
semver::Version parse_version(PyObject* text);

}  // namespace kelvo::py
