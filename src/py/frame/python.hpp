#pragma once
// The one place the CPython headers are included from.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
