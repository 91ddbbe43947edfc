#pragma once
// The body shared by awaitable methods over a native operation: await it, then build the
// Python value under the GIL, or raise AgentError with the error's display text.
#include <memory>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "py/frame/asyncio.hpp"
#include "py/frame/exceptions.hpp"

namespace kelvo::py {

// `keep` holds the native object the operation runs on until the operation has ended.
// `to_py(value)` runs under the GIL; for a void operation it is not called and the result
// is None.
template <class T, class ToPy>
Task<CompletionPtr> await_native(std::shared_ptr<void> keep, Task<Result<T>> work, ToPy to_py) {
  Result<T> r = co_await std::move(work);
  keep.reset();
  co_return completion([r = std::move(r), to_py = std::move(to_py)]() mutable -> Ref {
    if (!r) raise_error(Exc::AgentError, r.error());
    if constexpr (std::is_void_v<T>) {
      return Ref::borrow(Py_None);
    } else {
      return to_py(std::move(*r));
    }
  });
}

// For void operations.
struct NoValue {
  Ref operator()() const { return Ref::borrow(Py_None); }
};

// Spawns the body on the bridge runtime and returns the caller's asyncio future.
template <class T, class ToPy>
Ref spawn_native(std::shared_ptr<void> keep, Task<Result<T>> work, ToPy to_py) {
  return spawn_awaitable(await_native<T, ToPy>(std::move(keep), std::move(work), std::move(to_py)));
}
inline Ref spawn_native(std::shared_ptr<void> keep, Task<Result<void>> work) {
  return spawn_awaitable(await_native<void, NoValue>(std::move(keep), std::move(work), NoValue{}));
}

}  // namespace kelvo::py
