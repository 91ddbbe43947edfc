// Streaming partial-JSON feeds and chat-template rendering.
//
// BM_StreamReply:        a ~100 KB reply in 16-byte chunks, building every answer.
// BM_FeedInsideString/N: one 16-byte feed inside an open string after N bytes were fed; the
//                        time stays flat in N (the buffer is not re-read).
// BM_RenderChat:         a 5-message chat template with 10 variables.
#include <benchmark/benchmark.h>

#include <string>

#include "instruction/template.hpp"
#include "parser/partial_json.hpp"

namespace {

using namespace kelvo;

// Builds one complete JSON object. `size` is a lower bound: items are appended whole until the
// text reaches it, and the closing part comes on top. The opening text is already 11 bytes, so a
// size of 11 or less gives an empty list.
std::string reply(std::size_t size) {
  std::string out = "{\"items\": [";
  for (int n = 0; out.size() < size; ++n) {
    if (n) out += ", ";
    out += "{\"id\": " + std::to_string(n) + ", \"name\": \"item " + std::to_string(n) +
           "\", \"score\": 0.5, \"tags\": [\"a\", \"b\"], \"ok\": true}";
  }
  return out + "], \"done\": true}";
}

void BM_StreamReply(benchmark::State& state) {
  const std::string text = reply(100'000);
  for (auto _ : state) {
    // A parser keeps what it was fed, so each pass needs a fresh one to start the reply from its
    // first byte.
    parser::StreamingPartialJsonParser p;
    // `substr` clamps at the end, so the last chunk may be shorter than 16 bytes and no byte is
    // fed twice.
    for (std::size_t at = 0; at < text.size(); at += 16) benchmark::DoNotOptimize(p.feed(std::string_view(text).substr(at, 16)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StreamReply)->Unit(benchmark::kMillisecond);

void BM_FeedInsideString(benchmark::State& state) {
  // One parser serves all iterations and is filled before timing starts. N is therefore only the
  // starting size: each timed feed adds another 16 bytes, so 1,000 iterations add 16,000.
  parser::StreamingPartialJsonParser p;
  (void)p.feed(reply(static_cast<std::size_t>(state.range(0))));
  (void)p.feed(", \"long\": \"");
  const std::string chunk(16, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(p.feed(chunk));
}
BENCHMARK(BM_FeedInsideString)->Arg(1'000)->Arg(100'000)->Arg(10'000'000);

void BM_RenderChat(benchmark::State& state) {
  instruction::ChatPromptTemplate t;
  t.messages = {instruction::MessageTemplate::system("You are {persona}, speaking {language} to {user}."),
                instruction::MessageTemplate::user("Context: {context}. Topic: {topic}."),
                instruction::MessageTemplate::assistant("Understood, {user}. Tone: {tone}."),
                instruction::MessageTemplate::placeholder("history"),
                instruction::MessageTemplate::user("{question} (limit {limit} words, format {format})")};
  // The keys must cover every name in braces above, plus `history`, which holds an array of
  // messages rather than a string. Parsing happens once, outside the timed loop.
  auto vars = json::parse(R"({"persona":"a guide","language":"English","user":"Ada","context":"a trip",
      "topic":"trains","tone":"warm","question":"Which line?","limit":50,"format":"list",
      "history":[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"}]})")
                  .value()
                  .get<instruction::Variables>();
  for (auto _ : state) benchmark::DoNotOptimize(t.render(vars));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RenderChat);

}  // namespace
