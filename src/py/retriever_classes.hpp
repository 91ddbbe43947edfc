#pragma once
// Class traits of the `retriever` submodule shared with the guest retriever adapter and with
// submodules that take retrievers.
//
// The submodule's Document wraps the shared native record in its own type: the ingest
// submodule has a Document class of its own over the same record, and an instance of one is
// not accepted where the other is expected.
#include "core/document.hpp"
#include "py/frame/class.hpp"
#include "retriever/retriever.hpp"

namespace kelvo::py {

struct RetrievedDocument {
  Document doc;
};
struct RetrieverHandle {
  retriever::RetrieverPtr retriever;
};

template <>
struct ClassTraits<RetrievedDocument> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<RetrieverHandle> {
  static ClassSpec spec();
};

}  // namespace kelvo::py
