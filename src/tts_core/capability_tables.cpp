/*
 * Builds one constant capability record for each backend and hands it out by reference. Each make
 * function starts from a default record, where flags are false, optionals are absent and the
 * cloning and library kinds are None, and sets only what applies; a field it does not mention is
 * therefore reported as false, null or "none". The accessors at the end keep the finished records
 * in function-local statics. Voice entries hold views of string literals, which live as long as
 * the program, so copies of a record stay valid too.
 */
#include "tts_core/capability_tables.hpp"

namespace kelvo::tts_core {

namespace {

using Cloning = VoiceCloningSupport;
using Kind = AudioFormat::Kind;
using G = VoiceGender;

// Mono 16-bit PCM at `rate`: the raw form every table lists.
AudioFormat pcm16(std::uint32_t rate) { return AudioFormat::pcm(rate, 1, stt_core::SampleFormat::I16); }
// Names a format by its kind alone. The tables use it for encoded formats and give no rate or
// channel count, unlike pcm16.
AudioFormat bare(Kind kind) { return AudioFormat::of(kind); }
// Sets the kind together with the list, because to_json writes voices only for Static; under
// another kind the list would not appear.
VoiceLibrary static_voices(std::vector<VoiceInfo> voices) { return VoiceLibrary{VoiceLibrary::Kind::Static, std::move(voices)}; }
// The list stays empty: which voices exist is not known here, and to_json writes only the kind.
VoiceLibrary dynamic_voices() { return VoiceLibrary{VoiceLibrary::Kind::Dynamic, {}}; }

// Zero latency, speed factor and costs are set explicitly: an engaged optional holding 0 is
// reported as 0, while leaving the field out would report null, meaning that no figure is given.
Capabilities make_mock() {
  Capabilities c;
  c.plain_tts = true;
  c.voicegen_from_text = true;
  // The order is that of the struct: the kind, then the shortest reference audio in seconds. As
  // the kind is ZeroShot, the 3.0 also appears in the JSON.
  c.voice_cloning = {Cloning::Kind::ZeroShot, 3.0f};
  c.dialogue_multispeaker = 5;
  c.sound_effects = true;
  c.realtime_bidirectional = true;
  c.streaming_output = true;
  c.voice_library = static_voices({{"alpha", "Alpha", "en", G::Female}, {"beta", "Beta", "en", G::Male}});
  c.max_concurrent_streams = 8;
  c.languages = LanguageSupport::every();
  c.style_control = true;
  c.prosody_control = true;
  c.word_timestamps = true;
  c.real_time_factor = 0.0f;
  c.typical_ttfb_ms = 0;
  c.requires_network = false;
  c.supported_output_formats = {bare(Kind::Wav), bare(Kind::Mp3), bare(Kind::Opus)};
  c.partial_results = true;
  c.cost_per_1k_chars_usd = 0.0f;
  c.cost_per_audio_min_usd = 0.0f;
  return c;
}

// Dialogue, speed factor and cost per audio minute are not set and come out as null; ssml and
// prosody_control come out as false.
Capabilities make_elevenlabs() {
  Capabilities c;
  c.plain_tts = true;
  c.voicegen_from_text = true;
  // Both counts as zero-shot for to_json, so the 60 seconds are reported next to the kind.
  c.voice_cloning = {Cloning::Kind::Both, 60.0f};
  c.sound_effects = true;
  c.realtime_bidirectional = true;
  c.streaming_output = true;
  c.voice_library = dynamic_voices();
  c.max_concurrent_streams = 10;
  // Tags are not all two letters long ("fil" stands next to "fi"), so compare whole tags and not
  // prefixes.
  c.languages = LanguageSupport::subset({"en", "es", "fr", "de", "it", "pt", "pl", "tr", "ru", "nl",
                                         "cs", "ar", "zh", "ja", "hu", "ko", "hi", "id", "fi", "fil",
                                         "uk", "el", "vi", "no", "ro", "da", "sk", "sv", "ta", "ms"});
  c.style_control = true;
  c.word_timestamps = true;
  // The table only states the limit; nothing here splits or refuses a longer text.
  c.max_chars_per_request = 5000;
  c.typical_ttfb_ms = 150;
  c.requires_network = true;
  c.supported_output_formats = {bare(Kind::Mp3), pcm16(16000), pcm16(22050), pcm16(24000), pcm16(44100),
                                AudioFormat::mulaw(8000)};
  c.partial_results = true;
  // Counted per 1000 characters: a request at the 5000-character limit comes to 1.50.
  c.cost_per_1k_chars_usd = 0.30f;
  return c;
}

// No stream limit is given, so max_concurrent_streams is reported as null. That says the limit is
// unstated, not that it is zero.
Capabilities make_openai_speech() {
  Capabilities c;
  c.plain_tts = true;
  c.streaming_output = true;
  c.voice_library = static_voices({{"alloy", "Alloy", "en", G::Neutral},
                                   {"echo", "Echo", "en", G::Male},
                                   {"fable", "Fable", "en", G::Neutral},
                                   {"onyx", "Onyx", "en", G::Male},
                                   {"nova", "Nova", "en", G::Female},
                                   {"shimmer", "Shimmer", "en", G::Female},
                                   {"ash", "Ash", "en", G::Male},
                                   {"ballad", "Ballad", "en", G::Male},
                                   {"coral", "Coral", "en", G::Female},
                                   {"sage", "Sage", "en", G::Neutral},
                                   {"verse", "Verse", "en", G::Neutral}});
  // Independent of the voice entries: their "en" tags label each voice and do not narrow the
  // languages the table declares.
  c.languages = LanguageSupport::every();
  c.style_control = true;
  c.max_chars_per_request = 4096;
  c.typical_ttfb_ms = 400;
  c.requires_network = true;
  c.supported_output_formats = {bare(Kind::Mp3), bare(Kind::Opus), bare(Kind::Aac), bare(Kind::Flac), bare(Kind::Wav),
                                pcm16(24000)};
  c.partial_results = true;
  // At this rate a full request of 4096 characters costs about 0.061.
  c.cost_per_1k_chars_usd = 0.015f;
  return c;
}

// plain_tts stays false, as this record describes realtime sessions only. The voice list is
// separate from the speech table's even where ids coincide, so an edit to one does not reach the
// other.
Capabilities make_openai_realtime() {
  Capabilities c;
  c.realtime_bidirectional = true;
  c.streaming_output = true;
  c.voice_library = static_voices({{"alloy", "Alloy", "en-us", G::Neutral},
                                   {"ash", "Ash", "en-us", G::Male},
                                   {"ballad", "Ballad", "en-us", G::Male},
                                   {"coral", "Coral", "en-us", G::Female},
                                   {"echo", "Echo", "en-us", G::Male},
                                   {"sage", "Sage", "en-us", G::Female},
                                   {"shimmer", "Shimmer", "en-us", G::Female},
                                   {"verse", "Verse", "en-us", G::Male}});
  c.max_concurrent_streams = 8;
  c.languages = LanguageSupport::every();
  c.style_control = true;
  c.typical_ttfb_ms = 220;
  c.requires_network = true;
  c.supported_output_formats = {pcm16(24000), AudioFormat::mulaw(8000)};
  c.partial_results = true;
  // Priced by audio time and not by text, so cost_per_1k_chars_usd stays null; ten minutes come to
  // 0.60.
  c.cost_per_audio_min_usd = 0.06f;
  return c;
}

// Like the other realtime-only table it leaves plain_tts false, but it also leaves style_control
// false and both costs null.
Capabilities make_gemini_live() {
  Capabilities c;
  c.realtime_bidirectional = true;
  c.streaming_output = true;
  // Ids here begin with a capital letter, so a case-sensitive comparison with "puck" fails.
  c.voice_library = static_voices({{"Puck", "Puck", "en-us", G::Male},
                                   {"Charon", "Charon", "en-us", G::Male},
                                   {"Kore", "Kore", "en-us", G::Female},
                                   {"Fenrir", "Fenrir", "en-us", G::Male},
                                   {"Aoede", "Aoede", "en-us", G::Female}});
  c.max_concurrent_streams = 4;
  c.languages = LanguageSupport::every();
  c.typical_ttfb_ms = 280;
  c.requires_network = true;
  c.supported_output_formats = {pcm16(24000)};
  c.partial_results = true;
  return c;
}

// The id prefixes agree with the other columns: "af_" and "am_" rows are en-us female and male,
// "bf_" and "bm_" rows en-gb female and male. Nothing derives one from the other, so a new row
// must state language and gender itself.
Capabilities make_kokoro() {
  Capabilities c;
  c.plain_tts = true;
  c.streaming_output = true;
  c.voice_library = static_voices({{"af_alloy", "Alloy", "en-us", G::Female},
                                   {"af_aoede", "Aoede", "en-us", G::Female},
                                   {"af_bella", "Bella", "en-us", G::Female},
                                   {"af_jessica", "Jessica", "en-us", G::Female},
                                   {"af_kore", "Kore", "en-us", G::Female},
                                   {"af_nicole", "Nicole", "en-us", G::Female},
                                   {"af_nova", "Nova", "en-us", G::Female},
                                   {"af_sarah", "Sarah", "en-us", G::Female},
                                   {"af_sky", "Sky", "en-us", G::Female},
                                   {"am_adam", "Adam", "en-us", G::Male},
                                   {"am_echo", "Echo", "en-us", G::Male},
                                   {"am_eric", "Eric", "en-us", G::Male},
                                   {"am_fenrir", "Fenrir", "en-us", G::Male},
                                   {"am_liam", "Liam", "en-us", G::Male},
                                   {"am_michael", "Michael", "en-us", G::Male},
                                   {"am_onyx", "Onyx", "en-us", G::Male},
                                   {"am_puck", "Puck", "en-us", G::Male},
                                   {"bf_emma", "Emma", "en-gb", G::Female},
                                   {"bf_isabella", "Isabella", "en-gb", G::Female},
                                   {"bm_george", "George", "en-gb", G::Male},
                                   {"bm_lewis", "Lewis", "en-gb", G::Male}});
  // The base tag alone, while the voices carry "en-us" and "en-gb"; comparing a voice's tag with
  // this list as plain strings finds no match.
  c.languages = LanguageSupport::subset({"en"});
  c.prosody_control = true;
  c.real_time_factor = 0.1f;
  c.typical_ttfb_ms = 120;
  c.supported_output_formats = {pcm16(24000)};
  c.partial_results = true;
  return c;
}

// requires_network is left at false, as in the kokoro, piper and xtts tables. The costs are absent
// and so null, in contrast to the mock's explicit zeros.
Capabilities make_moss() {
  Capabilities c;
  c.plain_tts = true;
  c.voicegen_from_text = true;
  c.voice_cloning = {Cloning::Kind::ZeroShot, 3.0f};
  // Assigning a number engages the optional. Besides the mock's, this is the only table that
  // states a speaker count.
  c.dialogue_multispeaker = 5;
  c.sound_effects = true;
  c.realtime_bidirectional = true;
  c.streaming_output = true;
  c.voice_library = dynamic_voices();
  c.max_concurrent_streams = 4;
  c.languages = LanguageSupport::subset({"en", "zh", "ja", "ko", "fr", "de", "es", "ar", "ru", "hi"});
  c.style_control = true;
  c.prosody_control = true;
  c.real_time_factor = 0.51f;
  c.typical_ttfb_ms = 180;
  c.supported_output_formats = {pcm16(24000)};
  c.partial_results = true;
  return c;
}

// voice_cloning keeps its default, so the JSON has {"kind": "none"} without a sample length.
// Neither a stream limit nor a text limit is stated.
Capabilities make_piper() {
  Capabilities c;
  c.plain_tts = true;
  c.streaming_output = true;
  c.voice_library = dynamic_voices();
  c.languages = LanguageSupport::subset({"ar", "ca", "cs", "cy", "da", "de", "el", "en", "es", "fa", "fi", "fr",
                                         "hu", "is", "it", "ka", "kk", "lb", "ne", "nl", "no", "pl", "pt", "ro",
                                         "ru", "sk", "sl", "sr", "sv", "sw", "tr", "uk", "vi", "zh"});
  c.prosody_control = true;
  c.real_time_factor = 0.05f;
  c.typical_ttfb_ms = 80;
  // The one rate here is 22050 Hz, where kokoro, moss and xtts list 24000 Hz, so a reader of the
  // tables must take the rate from the format and not assume a common one.
  c.supported_output_formats = {pcm16(22050)};
  c.partial_results = true;
  return c;
}

// The only table with zero-shot cloning that leaves voicegen_from_text and sound_effects false.
Capabilities make_xtts() {
  Capabilities c;
  c.plain_tts = true;
  c.voice_cloning = {Cloning::Kind::ZeroShot, 6.0f};
  c.streaming_output = true;
  c.voice_library = dynamic_voices();
  c.max_concurrent_streams = 2;
  c.languages = LanguageSupport::subset(
      {"en", "es", "fr", "de", "it", "pt", "pl", "tr", "ru", "nl", "cs", "ar", "zh", "ja", "ko", "hu", "hi"});
  c.prosody_control = true;
  // The smallest text limit in these tables: a text of 1000 characters needs at least three
  // requests.
  c.max_chars_per_request = 400;
  c.real_time_factor = 0.4f;
  c.typical_ttfb_ms = 350;
  c.supported_output_formats = {pcm16(24000)};
  c.partial_results = true;
  return c;
}

}  // namespace

// The first call builds the record. C++ runs the initializer of a local static once even when
// several threads arrive together, and later calls return the same object. The reference holds
// until static objects are destroyed at exit. The accessors below work the same way.
const Capabilities& mock_capabilities() {
  static const Capabilities c = make_mock();
  return c;
}
const Capabilities& elevenlabs_capabilities() {
  static const Capabilities c = make_elevenlabs();
  return c;
}
const Capabilities& openai_speech_capabilities() {
  static const Capabilities c = make_openai_speech();
  return c;
}
const Capabilities& openai_realtime_capabilities() {
  static const Capabilities c = make_openai_realtime();
  return c;
}
const Capabilities& gemini_live_capabilities() {
  static const Capabilities c = make_gemini_live();
  return c;
}
const Capabilities& kokoro_capabilities() {
  static const Capabilities c = make_kokoro();
  return c;
}
const Capabilities& moss_capabilities() {
  static const Capabilities c = make_moss();
  return c;
}
const Capabilities& piper_capabilities() {
  static const Capabilities c = make_piper();
  return c;
}
const Capabilities& xtts_capabilities() {
  static const Capabilities c = make_xtts();
  return c;
}

}  // namespace kelvo::tts_core
