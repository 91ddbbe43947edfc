/*
 * Lets Python objects serve as a native memory store and embedder. Each asynchronous method builds
 * its arguments in a callback, awaits the guest call, and turns the answer or failure into a
 * Result whose text names the adapter's key. Listing memory items converts them inside the call's
 * reader, because that needs the GIL, while embeddings are converted from JSON after the await.
 * The dimension query is the exception: it runs synchronously and has no error channel.
 */
#include "py/guest/store_adapters.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <optional>

#include "py/frame/convert.hpp"
#include "py/frame/error.hpp"
#include "py/frame/gil.hpp"
#include "py/guest/conv_helpers.hpp"
#include "py/guest/factory_call.hpp"
#include "py/guest/views.hpp"

namespace kelvo::py::guest {
namespace {

// The text overload serves answers that arrived but failed a check here; the GuestError overload
// serves calls that failed themselves and builds the error from that GuestError.
AgentError store_failure(const std::string& key, const std::string& text) {
  return AgentError::memory(fmt::format("guest memory_store {}: {}", key, text));
}
AgentError store_failure(const std::string& key, const GuestError& e) {
  return e.to_error(ErrorKind::Memory, fmt::format("guest memory_store {}: {}", key, e.protocol_text()));
}
AgentError embedder_failure(const std::string& key, const std::string& text) {
  return AgentError::inference(fmt::format("guest embedder {}: {}", key, text));
}
AgentError embedder_failure(const std::string& key, const GuestError& e) {
  return e.to_error(ErrorKind::Inference, fmt::format("guest embedder {}: {}", key, e.protocol_text()));
}

// Never fails the item: a missing, non-integer or too large value becomes 0. So 1.5 and
// 9223372036854775808 (one above the signed maximum) both give 0, while -5 is kept as it is.
std::int64_t timestamp_of(const json::Value& obj) {
  auto it = obj.find("timestamp_ms");
  if (it == obj.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
  }
  return it->get<std::int64_t>();
}

std::vector<std::string> tags_of(const json::Value& obj) {
  std::vector<std::string> out;
  auto it = obj.find("tags");
  if (it == obj.end() || !it->is_array()) return out;
  for (const json::Value& t : *it) {
    // Elements that are not strings are skipped without failing the item: ["a", 3, "b"] gives a
    // and b.
    if (t.is_string()) out.push_back(t.get<std::string>());
  }
  return out;
}

// The guest protocol's rule; anything awaitable is awaited, not only coroutines: a store or
// an embedder that hands back a Future has not done its work yet (factory_call.hpp).
const GuestCallSpec kAwaitingAny{Resolve::MethodOrFactory, Awaiting::Awaitables, nullptr, nullptr};

}  // namespace

// Checks run in a fixed order (object, id, kind, namespace), and the first that fails decides the
// message. Payload, timestamp and tags are optional and cannot fail the item.
boost::system::result<MemoryItem, std::string> memory_item_from_guest(const json::Value& e) {
  using R = boost::system::result<MemoryItem, std::string>;
  auto fail = [](std::string m) { return R(boost::system::in_place_error, "ValueError: " + std::move(m)); };
  if (!e.is_object()) return fail("memory item must be an object");
  auto id = e.find("id");
  if (id == e.end() || !id->is_string()) return fail("memory item missing id");
  auto kind = e.find("kind");
  if (kind == e.end() || !kind->is_string()) return fail("memory item missing kind");
  auto parsed_kind = parse_memory_kind(kind->get<std::string>());
  if (!parsed_kind) return fail("unknown memory kind " + kind->get<std::string>());
  auto ns = e.find("namespace");
  if (ns == e.end()) return fail("memory item missing namespace");
  MemoryItem item;
  try {
    item.namespace_ = namespace_from_py(*ns);
  } catch (const PyErrorSet&) {
    // namespace_from_py reports through a pending Python error. Taking its description turns it
    // into plain text like the other failures here, so the caller handles one kind of error.
    return R(boost::system::in_place_error, take_pending_description());
  }
  item.id = id->get<std::string>();
  item.kind = *parsed_kind;
  if (auto p = e.find("payload"); p != e.end()) item.payload = *p;
  item.timestamp_ms = timestamp_of(e);
  item.tags = tags_of(e);
  return item;
}

GuestMemoryStoreAdapter::GuestMemoryStoreAdapter(std::string key, GuestTarget target)
    : key_(std::move(key)), target_(std::move(target)) {}

Task<Result<void>> GuestMemoryStoreAdapter::put(MemoryItem item) {
  // The callback borrows item, which stays in this coroutine's frame across the await below.
  auto call = invoke_guest_call(target_, "put", [&item] { return std::vector<Ref>{store_item_to_py(item)}; },
                                kAwaitingAny);
  GuestResult r = co_await std::move(call);
  if (!r) co_return store_failure(key_, r.error());
  co_return Result<void>();
}

Task<Result<std::vector<MemoryItem>>> GuestMemoryStoreAdapter::list(MemoryNamespace ns, std::uint64_t limit) {
  // The items are read where the call ran, under the GIL (the guest views read namespaces): the
  // task's steps never take it. What the reading found waits here for the task.
  struct Read {
    std::vector<MemoryItem> items;
    std::optional<std::string> failure;
  };
  // Shared between this frame and the reader, so the reader's writes stay valid even if it
  // outlives the frame.
  auto out = std::make_shared<Read>();
  // A copy, because the reader belongs to this one call and kAwaitingAny is shared by the other
  // methods.
  GuestCallSpec spec = kAwaitingAny;
  spec.read = [out](PyObject* value) {
    GuestResult r = read_json(value);
    if (!r) return r;
    if (!r->is_array()) {
      // Recorded here rather than returned as a call failure: the call itself succeeded, so the
      // task must look at failure as well as r.
      out->failure = "expected array, got " + json::dump(*r);
      return r;
    }
    out->items.reserve(r->size());
    for (const json::Value& element : *r) {
      auto item = memory_item_from_guest(element);
      if (!item) {
        out->failure = std::move(item.error());
        // One bad element fails the whole list. Items already collected stay in out but are never
        // returned, since failure is tested before they are moved out.
        break;
      }
      out->items.push_back(std::move(*item));
    }
    // The items already sit in out, so the JSON result is only a placeholder for success.
    return GuestResult(boost::system::in_place_value, json::Value());
  };
  auto call = invoke_guest_call(target_, "list", [&] { return std::vector<Ref>{namespace_to_py(ns), to_py(limit)}; },
                                std::move(spec));
  GuestResult r = co_await std::move(call);
  // The call's own error comes first: when the call failed, the reader may not have run and out
  // says nothing.
  if (!r) co_return store_failure(key_, r.error());
  if (out->failure) co_return store_failure(key_, *out->failure);
  co_return std::move(out->items);
}

GuestEmbedderAdapter::GuestEmbedderAdapter(std::string key, GuestTarget target)
    : key_(std::move(key)), target_(std::move(target)) {}

// The signature cannot carry an error, so 0 stands for failure and the cause goes to standard
// error. A guest that really answers 0 looks the same to the caller, apart from the missing line.
std::size_t GuestEmbedderAdapter::dim() const {
  std::uint64_t answer = 0;
  GuestResult r = call_guest_sync(
      target_, "dim", [] { return std::vector<Ref>{}; }, Resolve::MethodOrFactory, [&answer](PyObject* value) {
        try {
          answer = index_to_u64(value);  // never awaited: a coroutine is no integer
          return GuestResult(boost::system::in_place_value, json::Value());
        } catch (const PyErrorSet&) {
          // Moves the pending Python error into the result, so the exception does not escape the
          // reader.
          return GuestResult(boost::system::in_place_error, take_guest_error(GuestStep::Result));
        }
      });
  if (r) return static_cast<std::size_t>(answer);
  std::fprintf(stderr, "guest embedder %s dim error: %s\n", key_.c_str(), r.error().text.c_str());
  return 0;
}

Task<Result<embed::Embedding>> GuestEmbedderAdapter::embed(std::string text) {
  auto call = invoke_guest_call(target_, "embed", [&text] { return std::vector<Ref>{to_py_str(text)}; }, kAwaitingAny);
  GuestResult r = co_await std::move(call);
  if (!r) co_return embedder_failure(key_, r.error());
  auto v = json_to_embedding(*r);
  // The call worked but its answer is not a usable vector; this gets the same prefix as a failed
  // call.
  if (!v) co_return embedder_failure(key_, v.error());
  co_return std::move(*v);
}

// Checks run from the outside in: the call, the array, its length, then each vector. An empty
// texts still reaches the guest, which must answer with an empty array.
Task<Result<std::vector<embed::Embedding>>> GuestEmbedderAdapter::embed_batch(std::vector<std::string> texts) {
  auto call =
      invoke_guest_call(target_, "embed_batch", [&texts] { return std::vector<Ref>{to_py(texts)}; }, kAwaitingAny);
  GuestResult r = co_await std::move(call);
  if (!r) co_return embedder_failure(key_, r.error());
  if (!r->is_array()) co_return embedder_failure(key_, "expected array, got " + json::dump(*r));
  // Callers pair vectors with texts by position: a short or long answer would pair them wrongly.
  if (r->size() != texts.size()) {
    // Three texts answered with two vectors give "expected 3 embeddings, got 2".
    co_return embedder_failure(key_, fmt::format("expected {} embeddings, got {}", texts.size(), r->size()));
  }
  std::vector<embed::Embedding> out;
  out.reserve(r->size());
  for (const json::Value& e : *r) {
    auto v = json_to_embedding(e);
    // One unreadable vector fails the batch; dropping it would shift the later ones onto the wrong
    // texts.
    if (!v) co_return embedder_failure(key_, v.error());
    out.push_back(std::move(*v));
  }
  co_return out;
}

}  // namespace kelvo::py::guest
