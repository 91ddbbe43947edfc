#pragma once
// A versioned, ordered collection of tools, published and shared as one unit.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/semver.hpp"
#include "tool/tool.hpp"

namespace kelvo::tool {

struct ToolSet {
  ToolSetId id;
  semver::Version version;
  std::string description;
  std::optional<std::string> author;
  std::vector<ToolPtr> tools;
};

using ToolSetPtr = std::shared_ptr<const ToolSet>;

}  // namespace kelvo::tool
