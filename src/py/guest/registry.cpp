/*
 * Holds two process-wide maps: Python objects under (kind, key), and tool descriptors with their
 * object under a key. Registering replaces what was there, and a lookup hands out its own handle,
 * so a caller's target outlives a later replacement or clear. The require functions build on the
 * plain lookup and turn a miss into a Python KeyError. Only listing and clearing look at both maps
 * together.
 */
#include "py/guest/registry.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/format.hpp"
#include "core/sharded_map.hpp"
#include "py/frame/error.hpp"

namespace kelvo::py::guest {
namespace {

using FactoryKey = std::pair<std::string, std::string>;

// Never deleted, so no static destructor drops Python references after the interpreter has shut
// down.
ShardedMap<FactoryKey, GuestTarget>& guests() {
  static auto* map = new ShardedMap<FactoryKey, GuestTarget>();  // lives until exit
  return *map;
}
ShardedMap<std::string, GuestToolEntry>& tools() {
  static auto* map = new ShardedMap<std::string, GuestToolEntry>();
  return *map;
}

}  // namespace

void register_guest_factory(std::string kind, std::string key, GuestTarget target) {
  // The local keeps the displaced target alive until insert has returned, so its release cannot
  // run Python code under the shard lock.
  auto replaced = guests().insert(FactoryKey(std::move(kind), std::move(key)), std::move(target));
}

std::optional<GuestTarget> lookup_guest_factory(std::string_view kind, std::string_view key) {
  return guests().find(FactoryKey(std::string(kind), std::string(key)));
}

GuestTarget require_guest_factory(std::string_view kind, std::string_view key, KeyShown shown) {
  auto found = lookup_guest_factory(kind, key);
  if (found) return std::move(*found);
  // raise throws, so the quoted form never falls through to the plain one.
  if (shown == KeyShown::quoted) {
    raise(PyExc_KeyError, fmt::format("no guest factory registered under ({}, {})", text::debug_quote(kind),
                                      text::debug_quote(key)));
  }
  raise(PyExc_KeyError, fmt::format("no guest factory registered under ({}, {})", kind, key));
}

GuestTarget require_guest_factory(std::initializer_list<std::string_view> kinds, std::string_view key,
                                  KeyShown shown) {
  std::string_view last;
  for (std::string_view kind : kinds) {
    if (auto found = lookup_guest_factory(kind, key)) return std::move(*found);
    last = kind;
  }
  // Looks the last kind up once more to build its KeyError; if another thread has registered the
  // key since the loop, this returns that target instead.
  return require_guest_factory(last, key, shown);
}

void register_guest_tool(std::string key, GuestToolEntry entry) {
  auto replaced = tools().insert(std::move(key), std::move(entry));
}

std::optional<GuestToolEntry> lookup_guest_tool(std::string_view key) { return tools().find(std::string(key)); }

std::vector<std::string> guest_tool_keys() { return tools().keys_in_insertion_order(); }

std::vector<std::string> list_factories(std::string_view kind) {
  std::vector<std::string> keys;
  guests().for_each([&](const FactoryKey& k, const GuestTarget&) {
    if (k.first == kind) keys.push_back(k.second);
  });
  if (kind == "tool") {
    // The keys are a copy, so moving strings out of it leaves the registry untouched.
    for (std::string& k : guest_tool_keys()) {
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
    }
  }
  return keys;
}

std::size_t clear_factories() {
  // A tool key present in both maps counts twice: 3 factories and 2 tools give 5.
  std::size_t n = guests().size() + tools().size();
  guests().clear();
  tools().clear();
  return n;
}

}  // namespace kelvo::py::guest
