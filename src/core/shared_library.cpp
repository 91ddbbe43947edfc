/*
 * Wraps the dynamic loader: one call yields a handle or the reason for failure as text, the other
 * looks up names through that handle.
 */
#include "core/shared_library.hpp"

#include <dlfcn.h>

namespace kelvo::shared_library {

boost::system::result<void*, std::string> open(const std::string& file) {
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) return handle;
  // The loader says "{file}: {reason}"; the caller names the file itself.
  const char* said = ::dlerror();
  std::string why = said != nullptr ? said : "";
  // Cuts only an exact leading "{file}: "; for "liba.so" that is 7 + 2 characters.
  if (why.rfind(file + ": ", 0) == 0) why.erase(0, file.size() + 2);
  if (why.empty()) why = "not found";
  return boost::system::result<void*, std::string>(boost::system::in_place_error, std::move(why));
}

void* symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

}  // namespace kelvo::shared_library
