#include "py/frame/method.hpp"

#include <fmt/format.h>

#include <deque>
#include <mutex>

namespace kelvo::py {

const char* intern_doc(std::string doc) {
  // Docstrings are referenced by type and method objects that live until exit.
  static std::mutex m;
  static auto* store = new std::deque<std::string>();
  std::lock_guard lock(m);
  store->push_back(std::move(doc));
  return store->back().c_str();
}

const char* method_doc(const char* name, const char* sig, const char* doc) {
  if (sig == nullptr) return (doc != nullptr && *doc != '\0') ? doc : nullptr;
  return intern_doc(fmt::format("{}{}\n--\n\n{}", name, sig, doc != nullptr ? doc : ""));
}

}  // namespace kelvo::py
