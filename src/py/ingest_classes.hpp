#pragma once
// Class traits of the `ingest` submodule shared with its guest adapters: the ingest
// Document (a class of its own, distinct from the retriever's class over the same native
// record) and the handles over loaders, splitters and embedding caches.
#include <memory>

#include "core/document.hpp"
#include "ingest/kv_cache.hpp"
#include "ingest/loader.hpp"
#include "ingest/splitter.hpp"
#include "ingest/text_splitters.hpp"
#include "py/frame/class.hpp"

namespace kelvo::py {

struct IngestDocument {
  Document doc;
};
struct LoaderHandle {
  ingest::LoaderPtr loader;
};
struct SplitterHandle {
  ingest::SplitterPtr splitter;
};
struct KvCacheHandle {
  ingest::KvCachePtr cache;
};

template <>
struct ClassTraits<IngestDocument> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<LoaderHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<SplitterHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<KvCacheHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<ingest::CodeLang> {
  static ClassSpec spec();
};

// Requires the GIL; throws PyErrorSet. A new list of new ingest Documents.
Ref ingest_documents_to_py(ingest::Documents docs);
// Requires the GIL; throws PyErrorSet. Every element of an iterable, each an ingest Document
// (TypeError otherwise), copied in iteration order.
ingest::Documents ingest_documents_from_iterable(PyObject* iterable);

}  // namespace kelvo::py
