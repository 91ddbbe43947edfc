#pragma once
// Symbolic links planted where a projection writes its files and folders, and a record of a
// folder's whole tree, to show that nothing outside the working directory changed.
//
//   PlantedLinks links({"AGENTS.md", ".codex", ".codex/config.toml"});
//   for (const auto& c : links.cases()) {
//     TempRoot root;
//     const auto work = links.plant(root.path(), c);
//     const auto before = tree_of(root / "outside");
//     ... project into `work`, expect the refusal naming work / c.at ...
//     EXPECT_EQ(tree_of(root / "outside"), before);
//   }
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "temp_files.hpp"

namespace kelvo::testing {

// Every entry below `dir`, links not followed: its kind, mode and content (or target).
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = std::filesystem::relative(e.path(), dir).string();
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    const std::string mode = std::to_string(st.st_mode & 07777);
    if (e.is_symlink()) {
      out[rel] = "link to " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "folder " + mode;
    } else {
      out[rel] = "file " + mode + " " + read_file(e.path());
    }
  }
  return out;
}

class PlantedLinks {
 public:
  struct Case {
    std::string at;  // the projected path replaced by a link, relative to the working directory
    bool folder;     // a folder is projected there (another projected path lies below it)
    bool dangling;   // the link points at nothing, which writing through it would create
  };

  explicit PlantedLinks(std::vector<std::string> projected) : projected_(std::move(projected)) {}

  // Each projected path twice: a link to an existing file or folder outside, and a dangling one.
  std::vector<Case> cases() const {
    std::vector<Case> out;
    for (const auto& p : projected_) {
      bool folder = false;
      for (const auto& q : projected_) folder = folder || q.rfind(p + "/", 0) == 0;
      out.push_back({p, folder, false});
      out.push_back({p, folder, true});
    }
    return out;
  }

  // Makes `root`/work with the link of `c` in it (and real folders above the link), and
  // `root`/outside with a file and a folder the link may point at. Returns the working
  // directory.
  static std::filesystem::path plant(const std::filesystem::path& root, const Case& c) {
    const auto work = root / "work";
    const auto outside = root / "outside";
    write_file(outside / "file", "kept outside");
    write_file(outside / "dir" / "inner.md", "kept outside");
    std::filesystem::permissions(outside / "file", std::filesystem::perms(0644));
    const auto link = work / c.at;
    std::filesystem::create_directories(link.parent_path());
    const auto target = c.dangling ? outside / "absent" : c.folder ? outside / "dir" : outside / "file";
    if (c.folder && !c.dangling) {
      std::filesystem::create_directory_symlink(target, link);
    } else {
      std::filesystem::create_symlink(target, link);
    }
    return work;
  }

 private:
  std::vector<std::string> projected_;
};

}  // namespace kelvo::testing
