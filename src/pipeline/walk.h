#ifndef SHEAFLINE_PIPELINE_WALK_H_
#define SHEAFLINE_PIPELINE_WALK_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace sheafline {

// The entry filter of the walk. A directory (asked of the file system by
// path, links followed; no when it cannot tell) is kept unless its path text
// begins with `dir` joined with one of `ignore`; any other entry is kept
// when its path text ends with at least one of `fileextensions`. Texts are
// compared as bytes, exactly. Throws std::runtime_error when the entry's path
// text is not valid UTF-8: such a path ends the walk and the task running it.
bool keep_entry(const std::filesystem::path& dir, const std::filesystem::directory_entry& entry,
                const std::vector<std::string>& ignore,
                const std::vector<std::string>& fileextensions);

// True when the entry's own type (links not followed) is a regular file.
bool is_regular_file_entry(const std::filesystem::directory_entry& entry);

// Told of a directory that the walk could not open, list to its end, or
// read the type of one of its entries: at most once for each directory. The
// root `dir` is told when its status cannot be read, unless it is not there.
using DirectorySkipped =
    std::function<void(const std::filesystem::path& directory, const std::error_code& error)>;

// Reads a listed entry's own type (links not followed); sets `error` when it
// cannot. The walk's own reads the listing's type, or asks by path where the
// file system's listing gives none; tests put another in its place.
using EntryTypeReader = std::function<std::filesystem::file_type(
    const std::filesystem::directory_entry& entry, std::error_code& error)>;

// The walk from `dir`, as a stream: the root first, then pre-order, each
// directory's entries in the file system's order, every entry passed through
// keep_entry as it is reached. Links below the root are yielded but never
// walked into; a root that is a link to a directory is walked into. A
// directory that keep_entry rejects is not walked into. A root, directory or
// entry that cannot be read is left out and told to `on_skipped` (see
// DirectorySkipped); a root that is not there yields nothing and is not
// told. No list of the tree is built: at most one open directory per level.
//
// The walk blocks on the file system; it keeps references to `dir` and
// `fileextensions`, which must outlive it. Not thread-safe.
class DirectoryWalk {
 public:
  DirectoryWalk(const std::filesystem::path& dir, const std::vector<std::string>& ignore,
                const std::vector<std::string>& fileextensions,
                DirectorySkipped on_skipped = {}, EntryTypeReader read_type = {});
  DirectoryWalk(const DirectoryWalk&) = delete;
  DirectoryWalk& operator=(const DirectoryWalk&) = delete;

  // The next kept entry, or nothing at the walk's end. Throws as keep_entry.
  std::optional<std::filesystem::directory_entry> next();

 private:
  struct Listing {
    std::filesystem::path directory;
    std::filesystem::directory_iterator next;
    bool told = false;  // the directory was told to on_skipped_
  };

  bool keep(const std::filesystem::directory_entry& entry) const;
  void tell_skipped(const std::filesystem::path& directory, const std::error_code& error) const;
  void tell_skipped(Listing& listing, const std::error_code& error) const;
  void descend(const std::filesystem::path& directory);
  std::optional<std::filesystem::directory_entry> next_root();
  std::optional<std::filesystem::directory_entry> next_listed();

  const std::filesystem::path& dir_;
  const std::vector<std::string> joined_ignore_;  // dir joined with each ignore value
  const std::vector<std::string>& fileextensions_;
  const DirectorySkipped on_skipped_;
  const EntryTypeReader read_type_;
  bool root_done_ = false;
  // One open listing per directory being walked, the deepest last.
  std::vector<Listing> open_;
};

}  // namespace sheafline

#endif  // SHEAFLINE_PIPELINE_WALK_H_
