#pragma once
// Class traits of the `embed` submodule shared with the submodules that take embedders and
// indexes (cache, retriever, ingest, instruction).
#include "embed/ann_index.hpp"
#include "embed/embedder.hpp"
#include "py/frame/class.hpp"

namespace kelvo::py {

struct EmbedderHandle {
  embed::EmbedderPtr embedder;
};
struct AnnIndexHandle {
  embed::AnnIndexPtr index;
};

template <>
struct ClassTraits<EmbedderHandle> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<AnnIndexHandle> {
  static ClassSpec spec();
};

}  // namespace kelvo::py
