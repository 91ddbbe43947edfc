#pragma once
// The process-wide guest registry: Python objects registered under (kind, key), and the
// descriptors of guest tools registered with one.
//
// Lookups run on any thread without the GIL: each costs one shard read lock and a
// reference-count increment. No Python code runs under a shard lock; replaced or cleared
// targets are released after it is let go.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/frame/ref.hpp"
#include "tool/tool.hpp"

namespace kelvo::py::guest {

// The shared handle of a registered Python object.
using GuestTarget = GuestRef;

struct GuestToolEntry {
  tool::ToolDescriptor descriptor;
  GuestTarget target;
};

// Inserts or replaces (kind, key). Requires nothing of the GIL beyond the target's ref.
void register_guest_factory(std::string kind, std::string key, GuestTarget target);
std::optional<GuestTarget> lookup_guest_factory(std::string_view kind, std::string_view key);

// How the KeyError of a missing registration shows the pair. The registry's own readers (the
// guest, memory, embed, retriever and ingest submodules) and the task, behaviour and
// instruction strategies show kind and key as passed: (memory, x). The `*_from_factory`
// functions of the callable, strategy, harness, parser, persona and observability submodules
// and the few-shot selector's embedder key show each in double quotes with backslash
// escapes: ("tracer", "a\"b\\").
enum class KeyShown { plain, quoted };

// KeyError "no guest factory registered under ({kind}, {key})" (throws PyErrorSet; GIL).
GuestTarget require_guest_factory(std::string_view kind, std::string_view key, KeyShown shown = KeyShown::plain);
// The target under the first of `kinds` that has `key`; when none has it, the KeyError of the
// last kind tried (the earlier misses are not reported).
GuestTarget require_guest_factory(std::initializer_list<std::string_view> kinds, std::string_view key,
                                  KeyShown shown = KeyShown::plain);

void register_guest_tool(std::string key, GuestToolEntry entry);
std::optional<GuestToolEntry> lookup_guest_tool(std::string_view key);
// Keys of the tools registered with a descriptor, in registration order (a key registered
// again keeps its first position), so a tool set built from all of them is the same in every
// run.
std::vector<std::string> guest_tool_keys();

// Keys of `kind`, in the maps' own (unspecified) order; for "tool" also the keys of tools
// registered with a descriptor only.
std::vector<std::string> list_factories(std::string_view kind);
// Empties both maps; returns how many entries they held together.
std::size_t clear_factories();

}  // namespace kelvo::py::guest
