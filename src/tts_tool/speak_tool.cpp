/*
 * Carries one speaking request from JSON arguments to an audio file and a JSON answer. invoke
 * reads the arguments, awaits the backend, picks the bytes to save, writes them through
 * run_blocking and describes the output. A failed step ends the call with a tool error, so the
 * later steps do not run. The helpers that name backends and formats serve only the answer.
 */
#include "tts_tool/speak_tool.hpp"

#include <cstdlib>
#include <exception>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "core/format.hpp"
#include "runtime/run_blocking.hpp"
#include "stt_core/capabilities.hpp"
#include "stt_remote_core/http_status.hpp"
#include "tts_core/wav.hpp"
#include "tts_tool/speak_args.hpp"
#include "tts_tool/speak_file.hpp"

namespace kelvo::tts_tool {

namespace {

AgentError failure(std::string message) { return AgentError::tool("speak_text: " + message); }

}  // namespace

tool::ToolDescriptor speak_tool_descriptor() {
  tool::ToolDescriptor d;
  d.id = kSpeakToolId;
  d.name = kSpeakToolName;
  d.description =
      "Synthesise spoken audio for the given text and write it to a WAV file. Returns {path, duration_secs, voice, "
      "backend}.";
  json::Value text = {{"type", "string"}, {"description", "Text to vocalise. Backends may impose per-request length limits."}};
  // Null is allowed in the schema because read_speak_args takes a null voice as no voice.
  json::Value voice = {{"type", json::Value::array({"string", "null"})},
                       {"description", "Voice ID (interpreted by the backend, e.g. 'alloy', 'rachel')."}};
  d.schema = json::Value::object();
  d.schema["type"] = "object";
  d.schema["properties"] = {{"text", std::move(text)}, {"voice", std::move(voice)}};
  // Matches the field table in read_speak_args, where only text is required; the two have to
  // change together.
  d.schema["required"] = json::Value::array({"text"});
  return d;
}

std::filesystem::path system_temp_dir() {
  if (const char* dir = std::getenv("TMPDIR")) return std::filesystem::path(dir);
  return std::filesystem::path("/tmp");
}

SpeakTool::SpeakTool(tts_core::TextToSpeechPtr tts, std::filesystem::path output_dir)
    : descriptor_(speak_tool_descriptor()), output_dir_(std::move(output_dir)), tts_(std::move(tts)) {}

std::string backend_variant_name(const tts_core::TtsBackendKind& kind) {
  using F = tts_core::TtsBackendKind::Family;
  switch (kind.family()) {
    case F::ElevenLabs: return "ElevenLabs";
    case F::OpenAi: return "OpenAi";
    case F::OpenAiRealtime: return "OpenAiRealtime";
    case F::GeminiLive: return "GeminiLive";
    case F::MossTts: return "MossTts";
    case F::Piper: return "Piper";
    case F::Kokoro: return "Kokoro";
    case F::XttsV2: return "XttsV2";
    // Custom leaves the switch for the quoted form below. With no default label, a compiler that
    // checks enum switches can point out a family added later.
    case F::Custom: break;
  }
  return fmt::format("Custom({})", text::debug_quote(kind.name()));
}

std::string audio_format_name(const stt_core::AudioFormat& format) {
  using K = stt_core::AudioFormat::Kind;
  // 24000 Hz mono gives "pcm_24000_1", while mu-law at 8000 Hz gives "ulaw_8000", with no channel
  // count.
  if (format.kind == K::Pcm) return fmt::format("pcm_{}_{}", format.sample_rate, format.channels);
  if (format.kind == K::Mulaw) return fmt::format("ulaw_{}", format.sample_rate);
  return std::string(format.name());
}

stt_core::SttResult<std::string> speak_file_bytes(const tts_core::AudioOutput& output) {
  if (!output.samples.empty()) return tts_core::encode_wav(output);
  // Copies the bytes out, so the result does not depend on how long output lives.
  if (output.container_bytes) return std::string(output.container_bytes->view());
  return std::string();
}

Task<Result<json::Value>> SpeakTool::invoke(json::Value args, tool::ToolContext) {
  auto parsed = read_speak_args(args);
  if (!parsed) co_return failure("bad args: " + parsed.error().to_string());
  // Only a missing or null voice becomes "default"; an empty string is passed on as given. Either
  // way the backend receives it as a library voice id and decides what it means.
  std::string voice = parsed->voice.value_or("default");
  tts_core::SynthesisRequest request = tts_core::text_request(std::move(parsed->text), tts_core::voice_library(voice));

  auto synthesizing = tts_->synthesize(std::move(request));
  auto spoken = co_await std::move(synthesizing);
  if (!spoken) co_return failure(spoken.error().display());
  tts_core::AudioOutput output = std::move(*spoken);

  auto bytes = speak_file_bytes(output);
  if (!bytes) co_return failure("wav encode: " + bytes.error().display());

  const std::filesystem::path dir = output_dir_;
  // Taken after synthesis, so the number in the file name marks the time of writing and not of the
  // request.
  const SpeakStamp stamp = speak_stamp_now();
  using Written = boost::system::result<std::filesystem::path, std::error_code>;
  // Stays empty when the worker fails without giving a result, which keeps that case apart from a
  // write that ran and returned an error.
  std::optional<Written> written;
  try {
    // The lambda owns copies of the folder and stamp and the moved bytes, so the worker uses
    // neither this tool nor the coroutine frame and does not depend on their lifetime.
    auto writing = runtime::run_blocking([dir, stamp, data = std::move(*bytes)]() { return write_speak_file(dir, stamp, data); });
    written.emplace(co_await std::move(writing));
  } catch (const boost::system::system_error& e) {
    // Cancellation of this invocation travels on; a lost worker is the write's failure.
    if (e.code() == boost::asio::error::operation_aborted) throw;
  }
  // Has to come before the next test, which reads the value inside the optional.
  if (!written) co_return failure("write: background task failed");
  if (!*written) co_return failure("write: " + os_error_text(written->error()));

  json::Value out = json::Value::object();
  // A POSIX path may hold bytes that are not valid UTF-8, which JSON text cannot carry, hence the
  // conversion.
  out["path"] = stt_remote_core::lossy_utf8((*written)->native());
  out["duration_secs"] = stt_core::f32_json(output.duration_secs);
  // The voice the backend reports having used, not the one asked for; null when it reports none.
  // The model follows the same rule.
  out["voice"] = output.voice_id_used ? json::Value(*output.voice_id_used) : json::Value(nullptr);
  out["model"] = output.model_id ? json::Value(*output.model_id) : json::Value(nullptr);
  out["backend"] = backend_variant_name(output.backend);
  out["characters_processed"] = output.characters_processed;
  out["format"] = audio_format_name(output.format);
  co_return out;
}

}  // namespace kelvo::tts_tool
