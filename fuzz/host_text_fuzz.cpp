// Any byte string as a host text file: AGENTS.md routing rules, a Markdown document with
// front matter, bullet lists. Parsing never crashes or hangs; rules always route; a document
// with front matter keeps exactly the text after its closing marker as body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/markdown.hpp"
#include "host/routing.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo::host;
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  AgentsRoutingRules rules = parse_agents_md(text);
  AgentRouter router = build_router(rules, "fallback");
  for (const auto& [key, agent] : rules.peer_pins) check(router.route(key.first, key.second) == agent);
  check(router.route("\x01no-such-channel", "") == (rules.default_agent ? *rules.default_agent : "fallback"));

  for (const auto& item : split_bullets(text)) check(!item.empty());

  auto doc = MarkdownDoc::parse_str(text);
  if (doc) {
    check(doc->frontmatter.is_object());
    check(text.size() >= doc->body.size() && text.substr(text.size() - doc->body.size()) == doc->body);
  }
  return 0;
}
