#include "pipeline/walk.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_tree.h"

namespace sheafline {
namespace {

namespace fs = std::filesystem;
using testing::DeepChain;
using testing::TempTree;

const std::vector<std::string> kDefaultIgnore{".obsidian", ".git"};

// A tree with every kind of entry that the filter tells apart.
class KeepEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {".git", ".gitlab", ".git-old", ".obsidian", ".obsidian-backup",
                             "sub/.git", "sub/deeper", "subway", "a/b", "a/bee", "c", "cat",
                             "notes.txt", "other"}) {
      tree_.dir(name);
    }
    for (const char* name : {"a.md", "b.MD", "c.cmd", "md", "d.md.bak", "e.txt", "f.rst",
                             "sub/g.md", "other/.git"}) {
      tree_.file(name);
    }
    fs::create_directory_symlink(tree_.root() / "sub", tree_.root() / "link-sub");
    fs::create_symlink(tree_.root() / "a.md", tree_.root() / "link.md");
  }

  // `dir_text` and the entry's path are joined as the walk joins them.
  bool keep(const std::string& dir_text, const std::string& relative,
            const std::vector<std::string>& ignore, const std::vector<std::string>& extensions) {
    const fs::path dir(dir_text);
    const fs::path path = relative.empty() ? dir : dir / relative;
    return keep_entry(dir, fs::directory_entry(path), ignore, extensions);
  }

  TempTree tree_;
};

TEST_F(KeepEntryTest, Table) {
  const std::string root = tree_.root().native();
  const std::string slashed = root + "/";
  struct Case {
    std::string dir;
    std::string entry;  // relative to dir; empty for the root itself
    std::vector<std::string> ignore;
    std::vector<std::string> extensions;
    bool kept;
  };
  const std::vector<std::string> md{"md"};
  const Case cases[] = {
      // Default ignore values prune by prefix, directly below dir only.
      {root, "", kDefaultIgnore, md, true},
      {root, ".git", kDefaultIgnore, md, false},
      {root, ".gitlab", kDefaultIgnore, md, false},
      {root, ".git-old", kDefaultIgnore, md, false},
      {root, ".obsidian", kDefaultIgnore, md, false},
      {root, ".obsidian-backup", kDefaultIgnore, md, false},
      {root, "sub", kDefaultIgnore, md, true},
      {root, "sub/.git", kDefaultIgnore, md, true},
      // A file named .git goes to the extension test.
      {root + "/other", ".git", kDefaultIgnore, md, false},
      {root + "/other", ".git", kDefaultIgnore, {"git"}, true},
      // A trailing separator prunes inside the directory, not the directory.
      {root, "sub", {"sub/"}, md, true},
      {root, "sub/.git", {"sub/"}, md, false},
      {root, "sub/deeper", {"sub/"}, md, false},
      {root, "sub/g.md", {"sub/"}, md, true},
      // An empty value prunes every directory below the root...
      {root, "", {""}, md, true},
      {root, "sub", {""}, md, false},
      {root, "a.md", {""}, md, true},
      // ...and the root itself when dir ends with a separator.
      {slashed, "", {""}, md, false},
      {slashed, "sub", kDefaultIgnore, md, true},
      // Several components, several values.
      {root, "a/b", {"a/b", "c"}, md, false},
      {root, "a/bee", {"a/b", "c"}, md, false},
      {root, "a", {"a/b", "c"}, md, true},
      {root, "c", {"a/b", "c"}, md, false},
      {root, "cat", {"a/b", "c"}, md, false},
      {root, "sub", {"a/b", "c"}, md, true},
      // Absolute values replace dir.
      {root, "sub", {root + "/sub"}, md, false},
      {root, "subway", {root + "/sub"}, md, false},
      {root, "a", {root + "/sub"}, md, true},
      {root, "", {root}, md, false},
      {root, "", {root.substr(0, root.size() - 2)}, md, false},
      // Directories are never tested for their ending.
      {root, "notes.txt", kDefaultIgnore, md, true},
      // Files are never pruned.
      {root, "a.md", {"a"}, md, true},
      // Links: to a directory tested as a directory, to a file as a file.
      {root, "link-sub", kDefaultIgnore, md, true},
      {root, "link-sub", {"link"}, md, false},
      {root, "link.md", kDefaultIgnore, md, true},
      {root, "link.md", {"link"}, md, true},
      // Endings: exact bytes, no dot added, no case folded.
      {root, "a.md", kDefaultIgnore, md, true},
      {root, "b.MD", kDefaultIgnore, md, false},
      {root, "c.cmd", kDefaultIgnore, md, true},
      {root, "md", kDefaultIgnore, md, true},
      {root, "d.md.bak", kDefaultIgnore, md, false},
      {root, "a.md", kDefaultIgnore, {".md"}, true},
      {root, "c.cmd", kDefaultIgnore, {".md"}, false},
      {root, "f.rst", kDefaultIgnore, {""}, true},
      // Any listed ending takes the file.
      {root, "a.md", kDefaultIgnore, {"md", "txt"}, true},
      {root, "e.txt", kDefaultIgnore, {"md", "txt"}, true},
      {root, "f.rst", kDefaultIgnore, {"md", "txt"}, false},
      {root, "a.md", kDefaultIgnore, {"md", ".md"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("dir {} entry '{}' ignore [{}] extensions [{}]", c.dir, c.entry,
                             fmt::join(c.ignore, ", "), fmt::join(c.extensions, ", ")));
    EXPECT_EQ(keep(c.dir, c.entry, c.ignore, c.extensions), c.kept);
  }
}

TEST_F(KeepEntryTest, LinksAreNotRegularFiles) {
  EXPECT_TRUE(is_regular_file_entry(fs::directory_entry(tree_.root() / "a.md")));
  EXPECT_FALSE(is_regular_file_entry(fs::directory_entry(tree_.root() / "link.md")));
  EXPECT_FALSE(is_regular_file_entry(fs::directory_entry(tree_.root() / "link-sub")));
  EXPECT_FALSE(is_regular_file_entry(fs::directory_entry(tree_.root() / "sub")));
}

TEST_F(KeepEntryTest, PathThatIsNotUtf8Fails) {
  const fs::path bad = tree_.file("bad-\xFF.md");
  try {
    keep_entry(tree_.root(), fs::directory_entry(bad), kDefaultIgnore, {"md"});
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("walked path is not valid UTF-8: ", 0), 0U) << e.what();
  }
}

std::vector<std::string> walk_all(const fs::path& dir, const std::vector<std::string>& ignore,
                                  const std::vector<std::string>& extensions) {
  DirectoryWalk walk(dir, ignore, extensions);
  std::vector<std::string> paths;
  while (std::optional<fs::directory_entry> entry = walk.next()) paths.push_back(entry->path());
  return paths;
}

// True when every directory's descendants follow it in one unbroken run.
bool is_pre_order(const std::vector<std::string>& paths) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string prefix = paths[i] + "/";
    std::size_t j = i + 1;
    while (j < paths.size() && paths[j].starts_with(prefix)) ++j;
    for (std::size_t k = j; k < paths.size(); ++k) {
      if (paths[k].starts_with(prefix)) return false;
    }
  }
  return true;
}

TEST(DirectoryWalkTest, RootFirstPreOrderPrunedAndLinksNotFollowed) {
  TempTree tree;
  tree.file("a.md");
  tree.file("skip.txt");
  tree.file("x/y/deep.md");
  tree.file("x/z.md");
  tree.file("x/.git/inside.md");
  tree.file(".git/config.md");
  tree.file(".gitlab/ci.md");
  tree.file("w/v.md");
  fs::create_directory_symlink(tree.root() / "x", tree.root() / "w/link-x");

  const std::string r = tree.root().native();
  std::vector<std::string> paths = walk_all(tree.root(), kDefaultIgnore, {"md"});
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), r);
  EXPECT_TRUE(is_pre_order(paths)) << fmt::format("{}", fmt::join(paths, "\n"));
  std::sort(paths.begin(), paths.end());
  const std::vector<std::string> expected{
      r,
      r + "/a.md",
      r + "/w",
      r + "/w/link-x",
      r + "/w/v.md",
      r + "/x",
      r + "/x/.git",
      r + "/x/.git/inside.md",
      r + "/x/y",
      r + "/x/y/deep.md",
      r + "/x/z.md",
  };
  EXPECT_EQ(paths, expected);
}

TEST(DirectoryWalkTest, RootCases) {
  TempTree tree;
  const fs::path file = tree.file("only.md", "text");
  tree.file("d/in.md");
  fs::create_directory_symlink(tree.root() / "d", tree.root() / "link-d");

  // A dir that names a regular file yields that file.
  EXPECT_EQ(walk_all(file, kDefaultIgnore, {"md"}), std::vector<std::string>{file.native()});
  EXPECT_TRUE(walk_all(file, kDefaultIgnore, {"txt"}).empty());
  // A dir that does not exist yields nothing.
  EXPECT_TRUE(walk_all(tree.root() / "missing", kDefaultIgnore, {"md"}).empty());
  // A root pruned by an ignore value yields nothing.
  EXPECT_TRUE(walk_all(tree.root().native() + "/", {""}, {"md"}).empty());
  // A root that is a link to a directory is walked into.
  const fs::path link = tree.root() / "link-d";
  EXPECT_EQ(walk_all(link, kDefaultIgnore, {"md"}),
            (std::vector<std::string>{link.native(), (link / "in.md").native()}));
}

using Told = std::vector<std::pair<std::string, std::string>>;  // directory, reason

// What a walk for "md" yielded and told of the directories it skipped.
struct TellingWalk {
  std::vector<std::string> paths;
  Told skipped;
};

TellingWalk walk_telling(const fs::path& dir, EntryTypeReader read_type = {}) {
  TellingWalk walked;
  const std::vector<std::string> extensions{"md"};  // the walk keeps a reference
  DirectoryWalk walk(
      dir, kDefaultIgnore, extensions,
      [&walked](const fs::path& directory, const std::error_code& error) {
        walked.skipped.emplace_back(directory.native(), error.message());
      },
      std::move(read_type));
  while (std::optional<fs::directory_entry> entry = walk.next()) {
    walked.paths.push_back(entry->path());
  }
  return walked;
}

TEST(DirectoryWalkTest, RootWhoseStatusCannotBeReadIsToldUnlessItIsNotThere) {
  TempTree tree;
  tree.file("notes.md", "text");
  fs::create_symlink(tree.root() / "loop", tree.root() / "loop");
  fs::create_symlink(tree.root() / "gone", tree.root() / "dangling");
  struct Case {
    const char* what;
    fs::path dir;
    std::string reason;  // empty when nothing is told
  };
  const Case cases[] = {
      {"a link loop", tree.root() / "loop", "Too many levels of symbolic links"},
      {"a path through a file", tree.root() / "notes.md/sub", "Not a directory"},
      {"a name too long", tree.root() / std::string(256, 'n'), "File name too long"},
      {"not there", tree.root() / "missing", ""},
      {"a link to what is not there", tree.root() / "dangling", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TellingWalk walked = walk_telling(c.dir);
    EXPECT_TRUE(walked.paths.empty());
    const Told told = c.reason.empty() ? Told{} : Told{{c.dir.native(), c.reason}};
    EXPECT_EQ(walked.skipped, told);
  }
}

TEST(DirectoryWalkTest, EntryWhoseTypeCannotBeReadIsLeftOutAndItsDirectoryToldOnce) {
  TempTree tree;
  tree.file("a/hidden-1.md");
  tree.file("a/hidden-2.md");
  tree.file("a/hidden-dir/inner.md");
  tree.file("a/seen.md");
  tree.file("b/other.md");
  // As a file system that gives no type in its listing answers for an entry
  // of a directory that may be listed but not searched.
  const EntryTypeReader refuse_hidden = [](const fs::directory_entry& entry,
                                           std::error_code& error) {
    if (entry.path().filename().native().starts_with("hidden")) {
      error = std::make_error_code(std::errc::permission_denied);
      return fs::file_type::none;
    }
    return entry.symlink_status(error).type();
  };

  TellingWalk walked = walk_telling(tree.root(), refuse_hidden);

  EXPECT_EQ(walked.skipped, (Told{{(tree.root() / "a").native(), "Permission denied"}}));
  std::sort(walked.paths.begin(), walked.paths.end());
  const std::string r = tree.root().native();
  EXPECT_EQ(walked.paths, (std::vector<std::string>{r, r + "/a", r + "/a/seen.md", r + "/b",
                                                    r + "/b/other.md"}));
}

TEST(DirectoryWalkTest, DirectoryThatCannotBeListedIsToldAndContributesNothingBelowItself) {
  TempTree tree;
  tree.file("open.md");
  const DeepChain chain(tree.root());
  const int refused = chain.first_refused_level();
  ASSERT_LE(refused, DeepChain::kLevels);

  const TellingWalk result = walk_telling(tree.root());
  const std::vector<std::string>& paths = result.paths;

  EXPECT_EQ(result.skipped, (Told{{chain.at(refused).native(), "File name too long"}}));
  // The refused directory is an entry of its parent's listing, but nothing
  // below it is walked; the rest of the tree is.
  const auto walked = [&paths](const fs::path& path) {
    return std::find(paths.begin(), paths.end(), path.native()) != paths.end();
  };
  EXPECT_TRUE(walked(chain.at(refused)));
  EXPECT_FALSE(walked(chain.at(refused + 1)));
  EXPECT_TRUE(walked(tree.root() / "open.md"));
}

TEST(DirectoryWalkTest, NameThatIsNotUtf8EndsTheWalk) {
  TempTree tree;
  tree.file("sub/bad-\xC3(.md");
  DirectoryWalk walk(tree.root(), kDefaultIgnore, {"md"});
  EXPECT_THROW(
      {
        while (walk.next()) {
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace sheafline
