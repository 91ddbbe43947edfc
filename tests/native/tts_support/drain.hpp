#pragma once
// Reading text-to-speech item streams to their end from a test body.
#include <string>
#include <vector>

#include "../support/run_task.hpp"
#include "tts_core/interfaces.hpp"

namespace kelvo::testing {

template <class Item>
Task<std::vector<Item>> drain_items(tts_core::ItemStreamPtr<Item> stream) {
  std::vector<Item> out;
  for (;;) {
    auto next = stream->next();
    auto item = co_await std::move(next);
    if (!item) co_return out;
    out.push_back(std::move(*item));
  }
}

// Every chunk as "seq:bytes:final|more" and every error as its display text, until the end.
inline std::vector<std::string> describe_chunks(tts_core::ChunkStreamPtr stream) {
  std::vector<std::string> out;
  for (auto& item : run(drain_items(std::move(stream)))) {
    if (item) {
      out.push_back(std::to_string(item->seq) + ":" + std::string(item->bytes.view()) + ":" +
                    (item->is_final ? "final" : "more"));
    } else {
      out.push_back(item.error().display());
    }
  }
  return out;
}

}  // namespace kelvo::testing
