#pragma once
// Where finished conversations are kept.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "runtime/task.hpp"
#include "stt_harness/harness_error.hpp"
#include "stt_harness/records.hpp"

namespace kelvo::stt_harness {

class ConversationStore {
 public:
  virtual ~ConversationStore() = default;
  virtual Task<HarnessResult<void>> save(SttConversation conversation) = 0;
  virtual Task<HarnessResult<std::optional<SttConversation>>> load(std::string id) = 0;
};

// A shared map from id to a deep copy; copies of the store share the map. Saving replaces an
// entry with the same id; loading gives a new copy each time. Neither fails nor waits.
class InMemoryConversationStore final : public ConversationStore {
 public:
  InMemoryConversationStore() : state_(std::make_shared<State>()) {}
  Task<HarnessResult<void>> save(SttConversation conversation) override;
  Task<HarnessResult<std::optional<SttConversation>>> load(std::string id) override;

 private:
  struct State {
    std::shared_mutex m;
    std::map<std::string, SttConversation> entries;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelvo::stt_harness
