/*
 * Defines both interfaces' virtual destructors once, out of line.
 */
#include "stt_core/stt_runtime.hpp"

namespace kelvo::stt_core {

StreamingSession::~StreamingSession() = default;
SttRuntime::~SttRuntime() = default;

}  // namespace kelvo::stt_core
