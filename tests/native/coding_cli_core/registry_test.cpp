/*
 * Checks how the vendor registry finds adapters, how command builders order their arguments and
 * how kinds and errors read as text. Stub adapters differ only in their display name, so that name
 * shows which insert a lookup came from. No process is started and none of the stub's coroutines
 * is run.
 */
#include <gtest/gtest.h>

#include "coding_cli_core/cli_command.hpp"
#include "coding_cli_core/vendor_adapter.hpp"

namespace kelvo::coding_cli {
namespace {

// kind() answers Claude whatever key the adapter is stored under. The lookups below therefore show
// that the registry goes by the key given to insert, not by what the adapter says of itself.
struct NamedAdapter : VendorAdapter {
  explicit NamedAdapter(std::string n) : name(std::move(n)) {}
  std::string name;
  VendorKind kind() const override { return VendorKind::Claude; }
  // The view points into name, so it is valid only while the adapter lives and name is unchanged.
  std::string_view display_name() const override { return name; }
  CliCommand headless_command(const CliRequest&, const std::filesystem::path& d) const override { return CliCommand("x", d); }
  CliCommand interactive_command(const CliRequest&, const std::filesystem::path& d) const override { return CliCommand("x", d); }
  std::unique_ptr<EventMapper> event_mapper() const override { return nullptr; }
  Task<VendorResult<void>> project_workspace(ConceptProjection, std::filesystem::path) const override {
    co_return VendorResult<void>();
  }
  Task<bool> locate() const override { co_return false; }
};

TEST(VendorRegistry, KindsAreKeysByVariantAndName) {
  VendorRegistry r;
  EXPECT_FALSE(r.get(VendorKind::Claude));
  // insert hands back the adapter it displaced; an empty pointer means the key was new.
  EXPECT_FALSE(r.insert(VendorKind::Claude, std::make_shared<NamedAdapter>("one")));
  EXPECT_FALSE(r.insert(VendorKind::other("mytool"), std::make_shared<NamedAdapter>("mine")));
  // A kind made with other() does not fall back to the built-in kind of the same text, and its
  // text is matched by case.
  EXPECT_FALSE(r.get(VendorKind::other("claude")));
  EXPECT_FALSE(r.get(VendorKind::other("Mytool")));
  EXPECT_FALSE(r.get(VendorKind::Cursor));
  EXPECT_EQ(r.get(VendorKind::other("mytool"))->display_name(), "mine");

  // The same key again replaces the entry: "one" comes back and the size stays at 2, for Claude
  // and "mytool".
  AdapterPtr previous = r.insert(VendorKind::Claude, std::make_shared<NamedAdapter>("two"));
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->display_name(), "one");
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r.get(VendorKind::Claude)->display_name(), "two");
  auto kinds = r.kinds();
  EXPECT_EQ(kinds.size(), 2u);
}

TEST(CliCommand, BuildersAppendInOrder) {
  CliCommand cmd = CliCommand("tmux", "/w").arg("new-session").arg("-d").flag_value("-s", "name");
  // flag_value adds two separate arguments, and the program name is not among them.
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"new-session", "-d", "-s", "name"}));
  EXPECT_EQ(cmd.program, "tmux");
  EXPECT_EQ(cmd.cwd, "/w");
  EXPECT_TRUE(cmd.env.empty());
  EXPECT_FALSE(cmd.pty);
}

TEST(VendorKind, TextAndErrorTexts) {
  EXPECT_EQ(VendorKind(VendorKind::Antigravity).text(), "antigravity");
  EXPECT_EQ(VendorKind::other("").text(), "");
  EXPECT_NE(VendorKind::other("claude"), VendorKind(VendorKind::Claude));
  EXPECT_EQ(MapperError::malformed_json("expected value at line 1 column 1").to_string(),
            "malformed json: expected value at line 1 column 1");
  EXPECT_EQ(MapperError::unsupported_event_shape("x").to_string(), "unsupported event shape: x");
  EXPECT_EQ(MapperError::missing_field("id").to_string(), "missing required field: id");
  EXPECT_EQ(MapperError::invalid_value("kind", "7").to_string(), "invalid value for kind: 7");
  EXPECT_EQ(VendorError::filesystem("/a", "Permission denied").to_string(), "filesystem error at /a: Permission denied");
  EXPECT_EQ(VendorError::serialization("x").to_string(), "serialization failed: x");
  EXPECT_EQ(VendorError::unsupported_concept("persona").to_string(), "vendor does not support concept persona");
}

}  // namespace
}  // namespace kelvo::coding_cli
