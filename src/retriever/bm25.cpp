#include "retriever/bm25.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include <boost/unordered/unordered_flat_map.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.hpp"
#include "embed/top_k.hpp"

namespace kelvo::retriever {
namespace {

constexpr float kK1 = 1.5f;
constexpr float kK1Plus1 = 2.5f;
constexpr float kB = 0.75f;
constexpr float kOneMinusB = 0.25f;
constexpr float kFloor = 1e-6f;

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Calls emit(token) for every token of `text` in order. The view is valid only during the
// call. Pure-ASCII texts (the common case) skip ICU: their lower-casing is byte for byte and
// their alphanumerics are [0-9A-Za-z]. Anything else is lower-cased whole first, because
// the full mapping depends on context (a final sigma) and may grow a character into several.
template <class Emit>
void for_each_token(std::string_view text, std::string& scratch, Emit&& emit) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && !ascii_alnum(static_cast<unsigned char>(text[i]))) ++i;
      if (i == text.size()) break;
      scratch.clear();
      while (i < text.size() && ascii_alnum(static_cast<unsigned char>(text[i]))) {
        char c = text[i++];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        scratch.push_back(c);
      }
      emit(std::string_view(scratch));
    }
    return;
  }
  const std::string lowered = text::to_lower(text);
  std::size_t pos = 0, start = 0;
  bool in_run = false;
  while (pos < lowered.size()) {
    const auto c = static_cast<unsigned char>(lowered[pos]);
    std::size_t len = 1;
    bool alnum;
    if (c < 0x80) {
      alnum = ascii_alnum(c);
    } else {
      const text::Decoded d = text::decode_utf8(lowered, pos);
      len = d.length;
      alnum = d.valid && text::is_alphanumeric(d.code_point);
    }
    if (alnum && !in_run) {
      start = pos;
      in_run = true;
    } else if (!alnum && in_run) {
      emit(std::string_view(lowered).substr(start, pos - start));
      in_run = false;
    }
    pos += len;
  }
  if (in_run) emit(std::string_view(lowered).substr(start));
}

struct TermHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct TermEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// A term's postings: the documents holding it, in document order, and how often each holds
// it. Two arrays, so that a retrieval streams only the ids (and the score shares beside them).
struct Postings {
  std::vector<std::uint32_t> docs;
  std::vector<std::uint32_t> tfs;
  std::size_t size() const noexcept { return docs.size(); }
};

constexpr std::size_t kBlock = 64;

// Per-thread buffers of one retrieval: the score of every document, and one flag per block
// of 64 documents that some document of it was touched. (A flag is a plain store; a bit per
// document would make consecutive postings wait on each other's read-modify-write.)
struct Scratch {
  std::vector<float> scores;
  std::vector<std::uint8_t> touched;
  std::vector<std::uint32_t> query_terms;
  std::string token;
};

// One bit per score of the block that is above 0, bit i for score i.
std::uint64_t positive_mask(const float* block) {
#if defined(__SSE2__)
  std::uint64_t mask = 0;
  const __m128 zero = _mm_setzero_ps();
  for (std::size_t i = 0; i < kBlock; i += 4) {
    const auto four = static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(block + i), zero)));
    mask |= four << i;
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < kBlock; ++i) mask |= static_cast<std::uint64_t>(block[i] > 0.0f) << i;
  return mask;
#endif
}

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

std::vector<std::string> bm25_tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string buf;
  for_each_token(text, buf, [&out](std::string_view t) { out.emplace_back(t); });
  return out;
}

class Bm25Retriever::Index {
 public:
  void add(Document doc) {
    std::string buf;
    std::unique_lock lock(mutex_);
    const auto id = static_cast<std::uint32_t>(documents_.size());
    std::uint32_t length = 0;
    for_each_token(doc.text, buf, [&](std::string_view token) {
      ++length;
      auto it = term_ids_.find(token);
      if (it == term_ids_.end()) {
        it = term_ids_.emplace(std::string(token), static_cast<std::uint32_t>(postings_.size())).first;
        postings_.emplace_back();
      }
      Postings& list = postings_[it->second];
      // Documents arrive in id order, so this document's posting, if any, is the last one.
      if (!list.docs.empty() && list.docs.back() == id) {
        ++list.tfs.back();
      } else {
        list.docs.push_back(id);
        list.tfs.push_back(1);
      }
    });
    documents_.push_back(std::move(doc));
    lengths_.push_back(length);
    total_tokens_ += length;
    average_length_ = static_cast<float>(total_tokens_) / static_cast<float>(documents_.size());
    gains_.resize(postings_.size());
    gains_version_.resize(postings_.size(), 0);
  }

  Documents search(std::string_view query, std::uint64_t top_k) const {
    Scratch& s = scratch();
    std::shared_lock lock(mutex_);
    const std::size_t n_docs = documents_.size();
    if (n_docs == 0) return {};
    s.query_terms.clear();
    for_each_token(query, s.token, [&](std::string_view token) {
      // A token the corpus never holds matches no document: it adds nothing anywhere.
      if (auto it = term_ids_.find(token); it != term_ids_.end()) s.query_terms.push_back(it->second);
    });
    if (s.query_terms.empty()) return {};
    fill_gains(s.query_terms);

    const std::size_t n_blocks = (n_docs + kBlock - 1) / kBlock;
    if (s.scores.size() < n_blocks * kBlock) s.scores.resize(n_blocks * kBlock, 0.0f);
    if (s.touched.size() < n_blocks) s.touched.resize(n_blocks, 0);
    float* scores = s.scores.data();
    std::uint8_t* touched = s.touched.data();
    std::size_t matches = 0;
    for (std::uint32_t term : s.query_terms) matches += postings_[term].size();
    // Made before the buffers are dirtied, so that nothing between here and their clearing
    // below allocates.
    embed::TopK<float> top(static_cast<std::size_t>(std::min<std::uint64_t>(top_k, matches)));
    // Term at a time in query order: every document's sum gains its terms in the order the
    // definition adds them, so the result is the same float.
    for (std::uint32_t term : s.query_terms) {
      const std::uint32_t* docs = postings_[term].docs.data();
      const float* gain = gains_[term].data();
      const std::size_t count = postings_[term].size();
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t d = docs[i];
        scores[d] += gain[i];
        touched[d / kBlock] = 1;
      }
    }

    // Every matching term adds a positive amount, so the touched documents are exactly those
    // scoring above 0. They are fed in document order, and the buffers are left clear for the
    // next retrieval on this thread.
    for (std::size_t b = 0; b < n_blocks; ++b) {
      if (touched[b] == 0) continue;
      float* block = scores + b * kBlock;
      for (std::uint64_t bits = positive_mask(block); bits != 0; bits &= bits - 1) {
        const auto i = static_cast<std::size_t>(__builtin_ctzll(bits));
        if (top.admits(block[i])) top.push(block[i], b * kBlock + i);
      }
      // Cleared whole, apart from the pushes: a store between them could alias the kept keys.
      std::fill(block, block + kBlock, 0.0f);
      touched[b] = 0;
    }

    const auto best = std::move(top).take();
    Documents out;
    out.reserve(best.size());
    for (const auto& r : best) {
      out.push_back(documents_[r.pos]);
      out.back().score = r.key;
    }
    return out;
  }

  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return documents_.size();
  }
  float average_length() const {
    std::shared_lock lock(mutex_);
    return average_length_;
  }

 private:
  // Each posting's share of a document's score depends only on the corpus as it stands
  // (its size, the term's document frequency, the mean length), so it is worked out once
  // per term and corpus size, at the term's first retrieval, and kept until a document is
  // added. Called under the shared lock: fills are serialised by their own mutex, and a
  // filled list is read without it, since only add() (under the exclusive lock) makes it
  // stale.
  void fill_gains(const std::vector<std::uint32_t>& terms) const {
    const std::uint64_t version = documents_.size();
    std::lock_guard fill(fill_mutex_);
    const float n = static_cast<float>(documents_.size());
    const float avg = std::max(average_length_, 1.0f);
    for (std::uint32_t term : terms) {
      if (gains_version_[term] == version) continue;
      const Postings& list = postings_[term];
      const float df = static_cast<float>(list.size());
      const float idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
      std::vector<float>& gain = gains_[term];
      gain.resize(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        const float tf = static_cast<float>(list.tfs[i]);
        const float dl = static_cast<float>(lengths_[list.docs[i]]);
        gain[i] = idf * (tf * kK1Plus1) / std::max(tf + kK1 * (kOneMinusB + (kB * dl) / avg), kFloor);
      }
      gains_version_[term] = version;
    }
  }

  mutable std::shared_mutex mutex_;
  std::vector<Document> documents_;
  std::vector<std::uint32_t> lengths_;
  boost::unordered_flat_map<std::string, std::uint32_t, TermHash, TermEq> term_ids_;
  // By term id; each list in document order. Its size is the term's document frequency.
  std::vector<Postings> postings_;
  std::uint64_t total_tokens_ = 0;
  float average_length_ = 0.0f;
  mutable std::mutex fill_mutex_;
  // By term id, beside postings_: each posting's score share, and the corpus size it was
  // worked out for (0: never).
  mutable std::vector<std::vector<float>> gains_;
  mutable std::vector<std::uint64_t> gains_version_;
};

Bm25Retriever::Bm25Retriever(std::uint64_t top_k) : index_(std::make_shared<Index>()), top_k_(top_k) {}
Bm25Retriever::~Bm25Retriever() = default;

void Bm25Retriever::add_document(Document doc) { index_->add(std::move(doc)); }

Documents Bm25Retriever::search(std::string_view query) const { return index_->search(query, top_k_); }

Task<Result<Documents>> Bm25Retriever::retrieve(std::string query, callable::CallContext) {
  co_return index_->search(query, top_k_);
}

std::size_t Bm25Retriever::size() const { return index_->size(); }
float Bm25Retriever::average_length() const { return index_->average_length(); }

}  // namespace kelvo::retriever
