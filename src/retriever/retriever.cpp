/*
 * Defines the interface's virtual destructor in a single translation unit.
 */
#include "retriever/retriever.hpp"

namespace kelvo::retriever {

Retriever::~Retriever() = default;

}  // namespace kelvo::retriever
