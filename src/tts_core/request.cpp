/*
 * Measures a request by testing which alternative it holds; the final std::get relies on the two
 * tests before it having ruled out Text and SoundEffect.
 */
#include "tts_core/request.hpp"

#include "core/text.hpp"

namespace kelvo::tts_core {

std::size_t request_chars(const SynthesisRequest& request) {
  if (const auto* t = std::get_if<requests::Text>(&request)) return text::char_count(t->text);
  if (const auto* s = std::get_if<requests::SoundEffect>(&request)) return text::char_count(s->prompt);
  std::size_t n = 0;
  // Lines "Hi" and "Bye" add up to 5; an empty script gives 0.
  for (const auto& line : std::get<requests::Dialogue>(request).script) n += text::char_count(line.second);
  return n;
}

}  // namespace kelvo::tts_core
