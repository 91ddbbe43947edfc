/*
 * Keeps conversations in a map behind a reader-writer lock: saves take it exclusively, loads share
 * it, and neither suspends while holding it.
 */
#include "stt_harness/conversation_store.hpp"

#include <mutex>

namespace kelvo::stt_harness {

Task<HarnessResult<void>> InMemoryConversationStore::save(SttConversation conversation) {
  std::optional<SttConversation> replaced;  // destroyed outside the lock
  {
    std::unique_lock lock(state_->m);
    // try_emplace copies the id into the key, so moving the conversation afterwards leaves the key
    // intact.
    auto [it, fresh] = state_->entries.try_emplace(conversation.id);
    if (!fresh) replaced.emplace(std::move(it->second));
    it->second = std::move(conversation);
  }
  co_return HarnessResult<void>();
}

Task<HarnessResult<std::optional<SttConversation>>> InMemoryConversationStore::load(std::string id) {
  std::optional<SttConversation> out;
  {
    std::shared_lock lock(state_->m);
    auto it = state_->entries.find(id);
    if (it != state_->entries.end()) out = it->second;
  }
  co_return out;
}

}  // namespace kelvo::stt_harness
