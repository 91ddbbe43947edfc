#pragma once
// Class traits of the `voice_extras` submodule's records, for the guest adapters that accept
// them as results.
#include <string>
#include <vector>

#include "py/frame/class.hpp"
#include "stt_core/diarizer.hpp"
#include "tts_core/interfaces.hpp"

namespace kelvo::py {

struct PhonemizedTextValue {
  tts_core::PhonemizedText text;
};

struct DiarizationSpanValue {
  stt_core::DiarizationSpan span;
};

template <>
struct ClassTraits<PhonemizedTextValue> {
  static ClassSpec spec();
};
template <>
struct ClassTraits<DiarizationSpanValue> {
  static ClassSpec spec();
};

}  // namespace kelvo::py
