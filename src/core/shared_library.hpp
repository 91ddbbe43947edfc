#pragma once
// Opening a shared library when it is first needed instead of linking it: what a program that
// never uses a large library should not pay for at start (see stt_core/av_library.hpp).
//
// Libraries are opened with RTLD_NOW | RTLD_LOCAL, so every symbol resolves at once and none
// joins the global scope, and are never closed: the function pointers taken from them stay
// good for the life of the process.
#include <string>

#include <boost/system/result.hpp>

namespace kelvo::shared_library {

// The library's handle, or the loader's reason why it cannot be opened.
boost::system::result<void*, std::string> open(const std::string& file);

// The address of `name` in the library, or null.
void* symbol(void* handle, const char* name);

// Fills `slot` with `name` from the library; the first name not found goes into `missing`.
template <class F>
void resolve(void* handle, const char* name, F& slot, std::string& missing) {
  void* sym = symbol(handle, name);
  if (sym == nullptr && missing.empty()) missing = name;
  slot = reinterpret_cast<F>(sym);
}

}  // namespace kelvo::shared_library
