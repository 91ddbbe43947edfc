/*
 * Checks how MCP server definitions are loaded from a folder of YAML files and how a bridge passes
 * tool calls on to an installed handler. The loader tests write files into a temporary folder and
 * look at the sorted result, or at the error that names the bad file. The bridge test needs no
 * files: it builds a config in memory, blocks on each call, and compares the answer before and
 * after a handler is set.
 */
#include "host/mcp.hpp"

#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "../support/run_task.hpp"

namespace kelvo::host {
namespace {

using testing::TempRoot;
using testing::write_file;

TEST(LoadMcpServers, ReadsYamlFilesSortedById) {
  TempRoot dir;
  // The file names run against the ids (b.yaml holds `a`, a.yml holds `b`), so a list ordered by
  // file name would fail the checks below.
  write_file(dir.path() / "b.yaml", "id: a\ncommand: [srv, --x]\nenv: {K: v}\n"
                                  "tools:\n  - name: search\n    description: Find\n    schema: {type: object}\n"
                                  "  - name: bare\nextra: ignored\n");
  write_file(dir.path() / "a.yml", "id: b\ncommand: [other]\n");
  // The text is broken YAML on purpose: reading any of these files would fail the whole load. The
  // suffix match is case-sensitive, and a bare ".yaml" is a name without an extension.
  for (const char* skipped : {"c.json", "D.YAML", ".yaml", "notes.txt"}) write_file(dir.path() / skipped, ": not yaml [");
  std::filesystem::create_directory(dir.path() / "sub");
  auto servers = load_mcp_servers(dir.path());
  ASSERT_TRUE(servers) << servers.error().to_string();
  ASSERT_EQ(servers->size(), 2u);
  const auto& a = (*servers)[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.command, (std::vector<std::string>{"srv", "--x"}));
  EXPECT_EQ(a.env, (std::map<std::string, std::string>{{"K", "v"}}));
  ASSERT_EQ(a.tools.size(), 2u);
  EXPECT_EQ(a.tools[0].schema, (json::Value{{"type", "object"}}));
  // The second tool gives only its name; a missing description becomes an empty string and a
  // missing schema becomes null.
  EXPECT_EQ(a.tools[1].description, "");
  EXPECT_TRUE(a.tools[1].schema.is_null());
  const auto& b = (*servers)[1];
  EXPECT_EQ(b.id, "b");
  EXPECT_TRUE(b.env.empty());
  EXPECT_TRUE(b.tools.empty());
  EXPECT_TRUE(load_mcp_servers(dir.path() / "missing")->empty());
}

TEST(LoadMcpServers, OneBadFileFailsTheLoadNamingIt) {
  // Each text is loaded next to a valid a.yaml, so one bad file must fail everything. The empty
  // text counts as a wrong type because it holds no mapping.
  const std::pair<const char*, const char*> cases[] = {
      {"id: a\ncommand: srv\n", "invalid type"},
      {"command: [x]\n", "missing field `id`"},
      {"id: a\nid: b\ncommand: [x]\n", "duplicate field `id`"},
      {"", "invalid type"},
      {"id: a\ncommand: [x]\n---\nid: b\ncommand: [y]\n", "more than one document"},
      {"id: a\ncommand: [x]\ntools:\n  - description: no name\n", "missing field `name`"},
  };
  for (const auto& [text, part] : cases) {
    TempRoot dir;
    write_file(dir.path() / "a.yaml", "id: good\ncommand: [x]\n");
    write_file(dir.path() / "s.yaml", text);
    auto r = load_mcp_servers(dir.path());
    ASSERT_FALSE(r) << text;
    const std::string msg = r.error().to_string();
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(msg.rfind("yaml error at " + (dir.path() / "s.yaml").string() + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(part), std::string::npos) << msg;
  }
  TempRoot dir;
  // The name passes the suffix filter, so the folder is opened like a file and gives an Io error,
  // unlike "sub" in the first test.
  std::filesystem::create_directory(dir.path() / "folder.yaml");
  auto r = load_mcp_servers(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HostErrorKind::Io);
}

TEST(McpBridge, StubUntilAHandlerIsInstalled) {
  McpBridge bridge(MCPServerConfig{"srv", {"x"}, {}, {{"search", "", nullptr}}});
  auto none = kelvo::testing::run(bridge.call("search", json::Value::object()));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "mcp error: M8 ships only a stub transport — no mock handler installed for `srv` (call=search)");

  auto handler = [](std::string tag) {
    return std::make_shared<const std::function<Task<Result<json::Value>>(std::string, json::Value)>>(
        [tag](std::string name, json::Value args) -> Task<Result<json::Value>> {
          // The coroutine takes `tag` as a parameter because parameters are copied into its frame.
          // A captured `tag` would stay in the closure object, which may be gone when the
          // coroutine resumes.
          return [](std::string tag, std::string name, json::Value args) -> Task<Result<json::Value>> {
            co_return json::Value{{"tag", tag}, {"name", name}, {"args", args}};
          }(tag, std::move(name), std::move(args));
        });
  };
  const McpBridge copy = bridge;  // copies share the handler slot
  bridge.set_mock(handler("first"));
  bridge.set_mock(handler("second"));
  // The tool name is not in the config, yet the call reaches the handler: the bridge does not
  // check names. The answer tagged "second" shows that the last handler set wins.
  auto got = kelvo::testing::run(copy.call("not_configured", json::Value{{"q", 1}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (json::Value{{"tag", "second"}, {"name", "not_configured"}, {"args", {{"q", 1}}}}));
}

}  // namespace
}  // namespace kelvo::host
