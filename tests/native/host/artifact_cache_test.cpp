/*
 * Checks how artifacts are named, stored and found again on disk. A slug splits into a kind, an id
 * and an optional version; the cache turns those three parts into the path
 * registry/kind/id/version.json under the host root. The cache cases start from a new temporary
 * root, write through cache_artifact or place files by hand, and read back through
 * resolve_artifact, list_artifacts or the file itself. Errors come back as values and several are
 * compared as full text, so their wording is fixed here too.
 */
#include "host/artifact_cache.hpp"

#include <gtest/gtest.h>

#include "host_fixture.hpp"

namespace kelvo::host {
namespace {

using testing::read_file;
using testing::TempRoot;
using testing::write_file;

// The kind ends at the first colon and the id at the first `@` after it, so later separators stay
// in the text: `persona:a@b@c` gives version `b@c`, and `tool_set:a:b@1` gives id `a:b`.
TEST(ParseSlug, Parts) {
  struct Case {
    const char* slug;
    const char* kind;
    const char* id;
    // No version and an empty version are different results: `agent:bot` gives nullopt,
    // `agent:bot@` gives an empty string.
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"skill:web-search@1.2.0", "skill", "web-search", "1.2.0"},
      {"agent:bot", "agent", "bot", std::nullopt},
      {"agent:bot@", "agent", "bot", ""},
      {"persona:a@b@c", "persona", "a", "b@c"},
      {"tool_set:a:b@1", "tool_set", "a:b", "1"},
  };
  for (const auto& c : cases) {
    auto r = parse_slug(c.slug);
    ASSERT_TRUE(r) << c.slug;
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->version, c.version) << c.slug;
  }
}

TEST(ParseSlug, Errors) {
  // The message lists the kinds in this order, which is not alphabetical, so reordering them in
  // the parser fails these cases.
  const std::string kinds = R"(["tool_set", "skill", "persona", "agent", "workflow", "harness", "channel"])";
  const std::pair<const char*, std::string> cases[] = {
      {"skill", "registry error: invalid slug `skill` (expected kind:id@version)"},
      {"model:x@1", "registry error: unknown kind `model` (valid: " + kinds + ")"},
      {"model:@1", "registry error: unknown kind `model` (valid: " + kinds + ")"},  // kind before id
      {"Skill:x", "registry error: unknown kind `Skill` (valid: " + kinds + ")"},
      {":x", "registry error: unknown kind `` (valid: " + kinds + ")"},
      {"skill:@1", "registry error: empty id in `skill:@1`"},
  };
  // A slug without a colon is malformed as a whole. Once there is a colon, the kind is matched
  // with its case, so `Skill` and an empty kind both end as unknown.
  for (const auto& [slug, text] : cases) {
    auto r = parse_slug(slug);
    ASSERT_FALSE(r) << slug;
    EXPECT_EQ(r.error().to_string(), text);
  }
}

struct Cache : ::testing::Test {
  TempRoot dir;
  // Must stay below dir: members are initialised in declaration order and this one reads
  // dir.path().
  HostPaths host{dir.path()};
};

TEST_F(Cache, CacheResolveRoundTripAndFileText) {
  auto a = cache_artifact(host, "skill", "web", "1.0", json::Value::parse(R"({"b":[1],"a":null})"));
  ASSERT_TRUE(a) << a.error().to_string();
  const auto file = dir.path() / "registry" / "skill" / "web" / "1.0.json";
  EXPECT_EQ(a->path, file);
  EXPECT_EQ(a->slug(), "skill:web@1.0");
  // The outer fields keep a fixed order while payload keys are sorted, so `b` before `a` in the
  // input comes out as `a`, `b`. The text ends without a newline. The timestamp is taken from the
  // returned artifact because the clock value cannot be known beforehand.
  EXPECT_EQ(read_file(file), "{\n  \"kind\": \"skill\",\n  \"id\": \"web\",\n  \"version\": \"1.0\",\n"
                             "  \"payload\": {\n    \"a\": null,\n    \"b\": [\n      1\n    ]\n  },\n"
                             "  \"cached_at_ms\": " + std::to_string(a->cached_at_ms) +
                             ",\n  \"path\": \"" + file.string() + "\"\n}");
  auto back = resolve_artifact(host, "skill", "web", "1.0");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->payload, a->payload);
  EXPECT_EQ(back->cached_at_ms, a->cached_at_ms);
  EXPECT_EQ(back->path, file);
}

TEST_F(Cache, ResolveReadsWhatTheFileSays) {
  const auto file = dir.path() / "registry" / "agent" / "bot" / "2.json";
  // The id and version inside the file win over those in its path. A missing cached_at_ms reads as
  // 0 and the unknown field `x` is ignored.
  write_file(file, R"({"id":"other","kind":"agent","version":"9","payload":1,"path":"/elsewhere","x":0})");
  auto a = resolve_artifact(host, "agent", "bot", "2");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->id, "other");
  EXPECT_EQ(a->cached_at_ms, 0u);
  EXPECT_EQ(a->path, file);  // the file actually read

  // Values go by position here: kind, id, version, payload, cached_at_ms, path. The fifth gives 7,
  // and a null path is accepted.
  write_file(file, R"(["agent","bot","2",{"k":1},7,null])");  // array form
  EXPECT_EQ(resolve_artifact(host, "agent", "bot", "2")->cached_at_ms, 7u);

  write_file(file, R"({"kind":"agent","kind":"agent","id":"b","version":"2","payload":1})");
  auto dup = resolve_artifact(host, "agent", "bot", "2");
  ASSERT_FALSE(dup);
  // Finding the text at position 0 is a prefix test, so whatever follows the field name in the
  // message is left open.
  EXPECT_EQ(dup.error().to_string().rfind("json error at " + file.string() + ": duplicate field `kind`", 0), 0u);

  auto missing = resolve_artifact(host, "agent", "bot", "3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "registry error: no cached artifact at " + (dir.path() / "registry/agent/bot/3.json").string());
}

TEST_F(Cache, ListSortsBySlugAndSkipsWhatDoesNotResolve) {
  for (const char* v : {"9", "10"}) ASSERT_TRUE(cache_artifact(host, "skill", "s", v, 1));
  ASSERT_TRUE(cache_artifact(host, "agent", "a", "1", 1));
  // cache_artifact takes this kind although parse_slug rejects it. The listing without a filter
  // leaves it out, and asking for `model` by name still finds it.
  ASSERT_TRUE(cache_artifact(host, "model", "m", "1", 1));  // a kind outside the seven
  write_file(dir.path() / "registry/skill/s/broken.json", "{");
  write_file(dir.path() / "registry/skill/s/notes.txt", "x");
  write_file(dir.path() / "registry/skill/stray.json", "{}");  // a file at the id level

  std::vector<std::string> slugs;
  for (const auto& a : list_artifacts(host).value()) slugs.push_back(a.slug());
  // Slugs sort as text, so version 10 comes before 9 because `1` is less than `9`.
  EXPECT_EQ(slugs, (std::vector<std::string>{"agent:a@1", "skill:s@10", "skill:s@9"}));
  auto models = list_artifacts(host, std::string("model"));
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ(models->front().slug(), "model:m@1");
  // A root that does not exist lists as empty, not as an error.
  EXPECT_TRUE(list_artifacts(HostPaths(dir.path() / "none"))->empty());
}

TEST_F(Cache, RecachingReplacesAndDeleteRemovesOnce) {
  ASSERT_TRUE(cache_artifact(host, "skill", "s", "1", 1));
  ASSERT_TRUE(cache_artifact(host, "skill", "s", "1", 2));
  EXPECT_EQ(resolve_artifact(host, "skill", "s", "1")->payload, json::Value(2));
  EXPECT_EQ(list_artifacts(host)->size(), 1u);
  EXPECT_EQ(delete_artifact(host, "skill", "s", "1").value(), true);
  // Deleting what is already gone succeeds with false, so a caller can tell it from a refusal,
  // which carries an error.
  EXPECT_EQ(delete_artifact(host, "skill", "s", "1").value(), false);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "registry/skill/s"));  // folders stay
}

// Each part becomes one path component: nothing may climb out of the registry.
TEST_F(Cache, PartsMustBePlainNames) {
  write_file(dir.path() / "secret.json", R"({"kind":"a","id":"b","version":"c","payload":1})");
  // The rows cover parent names, a slash that would add a folder level, an empty version, an empty
  // kind and a single dot. Caching, resolving and deleting must each refuse them all.
  const std::tuple<std::string, std::string, std::string> bad[] = {
      {"..", "..", "secret"}, {"skill", "a/b", "1"}, {"skill", "s", ""}, {"", "s", "1"}, {"skill", ".", "1"},
  };
  for (const auto& [k, i, v] : bad) {
    auto c = cache_artifact(host, k, i, v, 1);
    ASSERT_FALSE(c) << k << "/" << i << "/" << v;
    EXPECT_EQ(c.error().kind(), HostErrorKind::Registry);
    EXPECT_FALSE(resolve_artifact(host, k, i, v));
    EXPECT_FALSE(delete_artifact(host, k, i, v));
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "secret.json"));
  // An absent registry may list as empty, so the folder is made first to test the refusal of `..`
  // with a registry in place.
  std::filesystem::create_directories(dir.path() / "registry");
  EXPECT_FALSE(list_artifacts(host, std::string("..")));
}

}  // namespace
}  // namespace kelvo::host
