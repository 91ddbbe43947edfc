/*
 * Embeds a batch one text at a time, moving each string in and each vector out, and returns at the
 * first error.
 */
#include "embed/embedder.hpp"

#include <boost/asio/awaitable.hpp>

namespace kelvo::embed {

Embedder::~Embedder() = default;

Task<Result<std::vector<Embedding>>> Embedder::embed_batch(std::vector<std::string> texts) {
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (std::string& text : texts) {
    Result<Embedding> v = co_await embed(std::move(text));
    if (!v) co_return v.error();
    out.push_back(std::move(*v));
  }
  co_return out;
}

}  // namespace kelvo::embed
