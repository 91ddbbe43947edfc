#include "py/frame/keys.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

#include "py/frame/error.hpp"

namespace kelvo::py {
namespace {

struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

PyObject* key_object(const char* name) {
  // Made on first use without running Python; the GIL serialises every use after. Keyed by the
  // text, so a name need not outlive the call.
  static auto* cache = new std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>>();
  const std::string_view text(name);
  auto it = cache->find(text);
  if (it != cache->end()) return it->second;
  PyObject* key = PyUnicode_InternFromString(name);
  if (key == nullptr) rethrow_pending();
  cache->emplace(std::string(text), key);
  return key;
}

void set_item(PyObject* dict, const char* name, PyObject* value) {
  check_status(PyDict_SetItem(dict, key_object(name), value));
}

}  // namespace kelvo::py
