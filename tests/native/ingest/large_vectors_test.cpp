// Vectors of every size the column must hold, through the three stores that keep them: a
// block of 64 vectors at 8192 components and more is larger than a 2 MiB chunk, so these
// sizes straddle every boundary of the column's chunk arithmetic. Run under the sanitizer
// build as well: a chunk smaller than what is written shows there even when it does not
// crash natively.
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "embed/in_memory_ann_index.hpp"
#include "embed/similarity.hpp"
#include "embed/vector_column.hpp"
#include "ingest/ingest.hpp"
#include "memory/in_memory_long_store.hpp"
#include "support.hpp"

namespace kelvo::ingest {
namespace {

using namespace testing;

// With four-byte floats, 64 vectors of 8192 components take 64 * 8192 * 4 = 2097152 bytes, exactly
// 2 MiB before anything is kept beside them. 4096 gives half of that, and the neighbours at one
// less and one more catch rounding errors at each edge.
constexpr std::size_t kDims[] = {1, 4095, 4096, 8191, 8192, 8193, 16384, 20000};
// One vector, a full block of 64, one vector into the second block, and one into the third (2 * 64
// + 1).
constexpr std::size_t kCounts[] = {1, 64, 65, 129};

const memory::Namespace kNs{{"big"}};

std::vector<embed::Embedding> random_vectors(std::size_t dim, std::size_t count) {
  // The seed depends only on the sizes, so a failing case can be repeated with the same numbers:
  // dim 1 and count 64 seed with 195.
  std::mt19937 rng(static_cast<unsigned>(dim * 131 + count));
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<embed::Embedding> out(count, embed::Embedding(dim));
  for (auto& v : out)
    for (float& x : v) x = u(rng);
  return out;
}

bool same_bits(const embed::Embedding& a, const embed::Embedding& b) {
  // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 are equal as floats but differ
  // here.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The queries each case checks: the first, a middle and the last vector.
std::vector<std::size_t> query_rows(std::size_t count) {
  // 129 vectors give rows 0, 64 and 128; a single vector gives 0 three times, which is reduced to
  // one. The count must be at least 1, since count - 1 would wrap at 0.
  std::vector<std::size_t> rows{0, count / 2, count - 1};
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// Drops the one-letter prefix, so both "k17" and "t17" give 17.
std::size_t index_of(const std::string& key) { return std::stoul(key.substr(1)); }

// Answers the prepared vector of row i for the text "t{i}".
class RowEmbedder : public embed::Embedder {
 public:
  // Keeps a reference only: the rows must outlive the embedder and any task it has started.
  explicit RowEmbedder(const std::vector<embed::Embedding>& rows) : rows_(rows) {}
  std::size_t dim() const override { return rows_.front().size(); }
  Task<Result<embed::Embedding>> embed(std::string text) override { co_return rows_.at(index_of(text)); }

 private:
  const std::vector<embed::Embedding>& rows_;
};

// Every entry of a long store read back whole and scored exactly as the scalar cosine.
void check_long_store(memory::InMemoryLongStore& store, const std::vector<embed::Embedding>& rows,
                      const std::string& where) {
  // A failing ASSERT leaves only this helper, not the test that called it; the failure is still
  // recorded.
  const std::size_t dim = rows.front().size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto item = *run(store.get(kNs, fmt::format("k{}", i)));
    ASSERT_TRUE(item && item->embedding) << where << " row " << i;
    ASSERT_TRUE(same_bits(*item->embedding, rows[i])) << where << " row " << i << " reads back changed";
  }
  for (std::size_t q : query_rows(rows.size())) {
    // Asking for as many hits as there are rows makes the search return every entry, so no score
    // goes unchecked.
    auto hits = *run(store.search(kNs, rows.size(), rows[q]));
    ASSERT_EQ(hits.size(), rows.size()) << where;
    for (const auto& hit : hits) {
      const float want = embed::cosine_similarity(rows[q], rows[index_of(hit.key)]);
      // Equality is exact on purpose: the store's scoring must round just as the scalar function
      // does.
      ASSERT_EQ(hit.score, want) << where << " query " << q << " entry " << hit.key;
    }
  }
  // A lower bound: each vector needs its dim floats and one more float, as in the column, which
  // also answers a norm per slot.
  EXPECT_GE(store.memory_bytes(), rows.size() * (dim + 1) * sizeof(float)) << where;
}

// The parameter is the dimension; each test loops over the counts itself.
class LargeVectors : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LargeVectors, ColumnHoldsWhatIsWritten) {
  const std::size_t dim = GetParam();
  for (std::size_t count : kCounts) {
    const std::string where = fmt::format("dim {} × {}", dim, count);
    auto rows = random_vectors(dim, count);
    embed::VectorColumn col(dim);
    // The checks below rely on slots being given out in order, so that slot i holds rows[i].
    for (const auto& v : rows) col.acquire(v);
    ASSERT_EQ(col.live_count(), count) << where;
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(same_bits(col.read(i), rows[i])) << where << " slot " << i;
      ASSERT_EQ(col.norm(i), std::sqrt(embed::sum_of_squares(rows[i]))) << where << " slot " << i;
    }
    // A cosine cannot be -2, so a slot that the callback never reports fails the comparison below.
    std::vector<float> scores(count, -2.0f);
    // Scores arrive in runs: s points to n scores, the first of which belongs to slot first. Each
    // run is copied to its own place, so the runs may come in any order.
    col.score(rows[0], [&](std::size_t first, const float* s, std::size_t n) {
      std::copy(s, s + n, scores.begin() + static_cast<std::ptrdiff_t>(first));
    });
    for (std::size_t i = 0; i < count; ++i)
      ASSERT_EQ(scores[i], embed::cosine_similarity(rows[0], rows[i])) << where << " slot " << i;
    EXPECT_GE(col.memory_bytes(), count * (dim + 1) * sizeof(float)) << where;
  }
}

TEST_P(LargeVectors, LongStore) {
  const std::size_t dim = GetParam();
  for (std::size_t count : kCounts) {
    auto rows = random_vectors(dim, count);
    memory::InMemoryLongStore store;
    // The results of put are not looked at here; a failed write shows in check_long_store as a
    // missing row.
    for (std::size_t i = 0; i < count; ++i)
      run(store.put(kNs, fmt::format("k{}", i), json::Value(static_cast<std::uint64_t>(i)), rows[i]));
    check_long_store(store, rows, fmt::format("long store, dim {} × {}", dim, count));
  }
}

TEST_P(LargeVectors, AnnIndex) {
  const std::size_t dim = GetParam();
  for (std::size_t count : kCounts) {
    const std::string where = fmt::format("ann index, dim {} × {}", dim, count);
    auto rows = random_vectors(dim, count);
    embed::InMemoryAnnIndex index(dim);
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(run(index.upsert(i, rows[i]))) << where;
    ASSERT_EQ(*run(index.len()), count) << where;
    for (std::size_t q : query_rows(count)) {
      auto hits = run(index.search(rows[q], count));
      ASSERT_TRUE(hits) << where;
      ASSERT_EQ(hits->size(), count) << where;
      // The id is the row number given to upsert, so it leads straight back to the vector to
      // compare with.
      for (const auto& hit : *hits)
        ASSERT_EQ(hit.score, embed::cosine_similarity(rows[q], rows[hit.id])) << where << " query " << q;
    }
    EXPECT_GE(index.memory_bytes(), count * (dim + 1) * sizeof(float)) << where;
  }
}

TEST_P(LargeVectors, Ingest) {
  const std::size_t dim = GetParam();
  for (std::size_t count : kCounts) {
    auto rows = random_vectors(dim, count);
    auto store = std::make_shared<memory::InMemoryLongStore>();
    Documents chunks;
    // Key and text carry the same number: RowEmbedder turns "t5" into row 5, and the check then
    // expects that vector under "k5".
    for (std::size_t i = 0; i < count; ++i) chunks.emplace_back(fmt::format("k{}", i), fmt::format("t{}", i));
    auto n = run(ingest(store, kNs, std::make_shared<RowEmbedder>(rows), std::move(chunks)));
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, count);
    check_long_store(*store, rows, fmt::format("ingest, dim {} × {}", dim, count));
  }
}

// Eight dimensions times four tests make 32 test runs.
INSTANTIATE_TEST_SUITE_P(Dimensions, LargeVectors, ::testing::ValuesIn(kDims));

}  // namespace
}  // namespace kelvo::ingest
