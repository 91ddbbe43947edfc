#pragma once
// Test helpers for the host: the shared temporary folder, scoped environment variables and
// file writers, under the names the host suites use.
#include <gtest/gtest.h>

#include "../support/temp_files.hpp"

namespace kelvo::host::testing {

using kelvo::testing::read_file;
using kelvo::testing::ScopedEnv;
using kelvo::testing::TempRoot;
using kelvo::testing::write_file;

}  // namespace kelvo::host::testing
