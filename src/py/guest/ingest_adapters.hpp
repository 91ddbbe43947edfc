#pragma once
// Registered Python objects as a native loader (loader_from_factory, kind "loader"),
// splitter ("splitter") and embedding cache ("kv_cache"). Calls follow factory_call.hpp.
//
// Python methods called, with their positional arguments:
//   GuestLoader    load() -> iterable of ingest Document
//   GuestSplitter  split(Document) -> iterable of ingest Document, once per document
//   GuestKvCache   get(str) -> None | sequence of numbers; put(str, list of float) -> ignored
// Failures are Internal: "py loader: {}", "py loader result: {}", "py splitter: {}",
// "py splitter result: {}", "py kv_cache get: {}", "py kv_cache get result: {}",
// "py kv_cache put: {}", or the call path's "inspect coroutine: {}" / "await: {}".
//
// split is synchronous: its Python method is called on the guest pool like every other guest
// call, never awaited, and a coroutine it returns fails the split ("py splitter: TypeError:
// ...") instead of passing for an empty answer. A failing split is an error, never an empty
// list.
#include <memory>

#include "ingest/kv_cache.hpp"
#include "ingest/loader.hpp"
#include "ingest/splitter.hpp"
#include "py/guest/registry.hpp"

namespace kelvo::py::guest {

class GuestLoader final : public ingest::Loader {
 public:
  // Requires the GIL.
  explicit GuestLoader(GuestTarget target);
  Task<Result<ingest::Documents>> load() override;

 private:
  GuestTarget target_;
};

class GuestSplitter final : public ingest::Splitter {
 public:
  // Requires the GIL.
  explicit GuestSplitter(GuestTarget target);
  // Blocks the calling thread on the bindings runtime (releasing the GIL if it holds it);
  // refused on a runtime thread, where split_async is the way.
  Result<ingest::Documents> split(const Document& doc) const override;
  Task<Result<ingest::Documents>> split_async(Document doc) const override;
  bool waits() const noexcept override { return true; }

 private:
  GuestTarget target_;
};

class GuestKvCache final : public ingest::KvCache {
 public:
  // Requires the GIL.
  explicit GuestKvCache(GuestTarget target);
  Task<Result<std::optional<embed::Embedding>>> get(std::string key) override;
  Task<Result<void>> put(std::string key, embed::Embedding value) override;

 private:
  GuestTarget target_;
};

}  // namespace kelvo::py::guest
