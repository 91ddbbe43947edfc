// Reads arbitrary bytes as a CSV file (text field "text") and as a JSON document file; any
// outcome is fine as long as nothing crashes and what comes back is sound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "ingest/loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The loaders refuse what is not UTF-8 before parsing.
  if (!kelvo::text::is_valid_utf8(bytes)) return 0;

  if (auto docs = kelvo::ingest::parse_csv_documents("f.csv", bytes, "text")) {
    std::size_t last_row = 0;
    bool first = true;
    for (const auto& d : *docs) {
      if (!d.id.starts_with("f.csv#") || !d.metadata.is_object() || d.score != 0.0f) std::abort();
      // Rows count up; every document has a "text" column.
      const std::size_t row = std::stoul(d.id.substr(6));
      if (!first && row <= last_row) std::abort();
      first = false;
      last_row = row;
      auto it = d.metadata.find("text");
      if (it == d.metadata.end() || !it->is_string()) std::abort();
    }
  } else if (docs.error().message().empty()) {
    std::abort();
  }

  if (auto docs = kelvo::ingest::parse_json_documents("f.json", bytes)) {
    for (const auto& d : *docs) {
      if (d.score != 0.0f) std::abort();
    }
  }
  return 0;
}
