#pragma once
// Shared pieces of the ingest tests: running tasks, scripted embedders and stores, files.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "core/document.hpp"
#include "embed/embedder.hpp"
#include "ingest/splitter.hpp"
#include "../support/run_task.hpp"

namespace kelvo::ingest::testing {

using kelvo::testing::run;

inline std::vector<std::string> texts(const Documents& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.text);
  return out;
}
inline std::vector<std::string> ids(const Documents& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.id);
  return out;
}

// Answers fixed vectors by text (a one-element vector {0} for unknown texts), counts calls,
// and fails on the texts it is told to.
class ScriptedEmbedder : public embed::Embedder {
 public:
  std::vector<std::pair<std::string, embed::Embedding>> table;
  std::vector<std::string> failing;
  mutable std::mutex mu;
  std::vector<std::string> embedded;  // every text passed to embed, in order
  std::atomic<int> batches{0};

  std::size_t dim() const override { return 2; }
  Task<Result<embed::Embedding>> embed(std::string text) override {
    {
      std::lock_guard lock(mu);
      embedded.push_back(text);
    }
    for (const auto& f : failing) {
      if (f == text) co_return AgentError::internal("cannot embed " + text);
    }
    for (const auto& [t, v] : table) {
      if (t == text) co_return v;
    }
    co_return embed::Embedding{0.0f};
  }
  Task<Result<std::vector<embed::Embedding>>> embed_batch(std::vector<std::string> ts) override {
    ++batches;
    auto base = Embedder::embed_batch(std::move(ts));
    co_return co_await std::move(base);
  }
};

// A temporary folder removed with the fixture.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("kelvo-ingest-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
    return (path_ / name).string();
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::filesystem::path path_;
};

}  // namespace kelvo::ingest::testing
