// BM25 index build over 10,000 and 100,000 short documents and top-10 queries over both;
// the vector retriever's top-10 over 100,000 x 384 in the in-memory long store.
// bench/python/retriever_bench.py sets the same corpus beside bm25s and rank_bm25, and the
// vector search beside NumPy.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "memory/in_memory_long_store.hpp"
#include "retriever/bm25.hpp"
#include "retriever/vector_retriever.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace kelvo;

constexpr std::size_t kVocabulary = 30'000;

// Pseudo-words drawn by a Zipf law (rank r with weight 1/r), 5 to 15 per document, with some
// punctuation and capitals so the tokenizer does real work.
struct Corpus {
  std::vector<std::string> words;
  std::discrete_distribution<std::size_t> zipf;
  std::mt19937 rng{42};

  Corpus() {
    std::vector<double> weights;
    for (std::size_t r = 1; r <= kVocabulary; ++r) {
      std::string w;
      for (std::size_t x = r * 2654435761u % 1'000'003; w.size() < 3 || x; x /= 26) w += static_cast<char>('a' + x % 26);
      words.push_back(w);
      weights.push_back(1.0 / static_cast<double>(r));
    }
    zipf = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  std::string text() {
    const std::size_t n = 5 + rng() % 11;
    std::string t;
    for (std::size_t i = 0; i < n; ++i) {
      std::string w = words[zipf(rng)];
      if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      t += w;
      t += (i + 1 == n) ? "." : (rng() % 6 == 0 ? ", " : " ");
    }
    return t;
  }
  std::string query() { return words[zipf(rng) % 2000] + " " + words[zipf(rng)] + " " + words[100 + rng() % 5000]; }
};

const std::vector<Document>& documents(std::size_t n) {
  static std::vector<Document> all = [] {
    Corpus c;
    std::vector<Document> out;
    for (std::size_t i = 0; i < 100'000; ++i) out.emplace_back("doc-" + std::to_string(i), c.text());
    return out;
  }();
  static std::vector<Document> small(all.begin(), all.begin() + 10'000);
  return n == all.size() ? all : small;
}

void BM_Bm25Build(benchmark::State& state) {
  const auto& docs = documents(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    retriever::Bm25Retriever r(10);
    for (const Document& d : docs) r.add_document(d);
    benchmark::DoNotOptimize(r.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_Bm25Build)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Retrievals of 256 queries in turn; `counter` is the mean number of documents returned.
void run_queries(benchmark::State& state, std::size_t corpus, std::uint64_t top_k, const char* counter) {
  const auto& docs = documents(corpus);
  retriever::Bm25Retriever r(top_k);
  for (const Document& d : docs) r.add_document(d);
  Corpus c;
  std::vector<std::string> queries;
  for (int i = 0; i < 256; ++i) queries.push_back(c.query());
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto found = r.search(queries[i++ % queries.size()]);
    hits += found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters[counter] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_Bm25Top10(benchmark::State& state) {
  run_queries(state, static_cast<std::size_t>(state.range(0)), 10, "hits/query");
}
BENCHMARK(BM_Bm25Top10)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// How many documents share a term with those queries (every one is returned and copied, so
// its time is not a query time).
void BM_Bm25AllMatches(benchmark::State& state) { run_queries(state, 100'000, UINT64_MAX, "matching/query"); }
BENCHMARK(BM_Bm25AllMatches)->Unit(benchmark::kMillisecond);

// Answers one fixed vector, so that the figure is the retriever's and the store's.
class FixedEmbedder final : public embed::Embedder {
 public:
  explicit FixedEmbedder(embed::Embedding v) : v_(std::move(v)) {}
  std::size_t dim() const override { return v_.size(); }
  Task<Result<embed::Embedding>> embed(std::string) override { co_return v_; }

 private:
  embed::Embedding v_;
};

void BM_VectorRetrieverTop10(benchmark::State& state) {
  constexpr std::size_t kCount = 100'000, kDim = 384;
  std::mt19937 rng(42);
  std::normal_distribution<float> normal;
  auto unit = [&] {
    std::vector<float> v(kDim);
    double ss = 0;
    for (float& x : v) {
      x = normal(rng);
      ss += double(x) * x;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(ss));
    return v;
  };
  auto store = std::make_shared<memory::InMemoryLongStore>();
  const memory::Namespace ns{{"docs"}};
  for (std::size_t i = 0; i < kCount; ++i) {
    const auto v = unit();
    store->put_now(ns, "doc-" + std::to_string(i), json::Value{{"text", "chunk"}}, std::span<const float>(v));
  }
  retriever::VectorRetriever r(store, std::make_shared<FixedEmbedder>(unit()), ns, 10);
  auto& rt = runtime::Runtime::named("bench-retr", 1);
  for (auto _ : state) {
    auto found = runtime::block_on(rt, r.retrieve("q", callable::CallContext::defaults()));
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_VectorRetrieverTop10)->Unit(benchmark::kMillisecond);

}  // namespace
