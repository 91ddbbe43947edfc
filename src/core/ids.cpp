/*
 * Does the text work behind the Id template, so that ids.hpp needs neither the UUID nor the
 * formatting header.
 */
#include "core/ids.hpp"

#include "core/format.hpp"
#include "core/uuid.hpp"

namespace kelvo::detail {

std::string generate_prefixed_id(std::string_view prefix) { return uuid::prefixed_id(prefix); }

std::string id_debug_text(std::string_view name, std::string_view value) {
  std::string out(name);
  out += '(';
  text::append_debug_quoted(out, value);
  out += ')';
  return out;
}

}  // namespace kelvo::detail
