/*
 * Holds the vector index interface's one out-of-line definition.
 */
#include "embed/ann_index.hpp"

namespace kelvo::embed {

// The only non-pure virtual, so the vtable is emitted here.
AnnIndex::~AnnIndex() = default;

}  // namespace kelvo::embed
