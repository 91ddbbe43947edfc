#include "py/frame/keys.hpp"

#include <cstdint>
#include <cstring>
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
  // Most names are literals, met again at the same address: a small table by address answers
  // those without hashing the text. An entry is taken only when its text still matches, since a
  // name that did not outlive its call may leave its address to another.
  struct Seen {
    const char* at = nullptr;
    const char* text = nullptr;  // the cached key's own text, kept as long as the key
    PyObject* key = nullptr;
  };
  static Seen seen[256];
  Seen& slot = seen[(reinterpret_cast<std::uintptr_t>(name) >> 3) & 255];
  if (slot.at == name && std::strcmp(slot.text, name) == 0) return slot.key;
  const std::string_view text(name);
  auto it = cache->find(text);
  if (it == cache->end()) {
    PyObject* key = PyUnicode_InternFromString(name);
    if (key == nullptr) rethrow_pending();
    it = cache->emplace(std::string(text), key).first;
  }
  slot = Seen{name, it->first.c_str(), it->second};
  return it->second;
}

void set_item(PyObject* dict, const char* name, PyObject* value) {
  check_status(PyDict_SetItem(dict, key_object(name), value));
}

}  // namespace kelvo::py
