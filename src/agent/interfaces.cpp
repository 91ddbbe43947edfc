#include "agent/interfaces.hpp"

namespace kelvo::agent {

// Out of line so that the interface's vtable has one home.
InferenceClient::~InferenceClient() = default;

}  // namespace kelvo::agent
