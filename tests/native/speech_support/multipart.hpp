#pragma once
// Reads a multipart/form-data body as the loopback servers received it, so that tests can look
// at each part's name, file name, type and bytes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::testing {

struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string value;
};

// The parts in order, or nothing when the content type carries no boundary or the body does
// not follow it (a missing closing delimiter included).
std::optional<std::vector<FormPart>> read_multipart(std::string_view content_type, std::string_view body);

}  // namespace kelvo::testing
