#include "pipeline/walk.h"

#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/one_line.h"
#include "base/utf8.h"

namespace sheafline {

namespace fs = std::filesystem;

namespace {

// Whether the entry names a directory, links followed; no when the file
// system cannot tell. The type from the listing answers for every entry but
// a link, which costs a query by path.
bool names_directory(const fs::directory_entry& entry) {
  std::error_code error;
  return entry.is_directory(error);
}

// The entry's own type, links not followed, as the listing gave it (a query
// by path where the listing gives none); `error` set when it cannot be read.
fs::file_type own_type(const fs::directory_entry& entry, std::error_code& error) {
  if (entry.is_symlink(error)) return fs::file_type::symlink;
  if (error) return fs::file_type::none;
  // Not a link: the followed type is the entry's own.
  const bool directory = entry.is_directory(error);
  if (error) return fs::file_type::none;
  if (directory) return fs::file_type::directory;
  const bool regular = entry.is_regular_file(error);
  if (error) return fs::file_type::none;
  return regular ? fs::file_type::regular : fs::file_type::unknown;
}

std::vector<std::string> joined_ignore_paths(const fs::path& dir,
                                             const std::vector<std::string>& ignore) {
  std::vector<std::string> joined;
  joined.reserve(ignore.size());
  for (const std::string& value : ignore) joined.push_back((dir / value).native());
  return joined;
}

bool begins_with_any(std::string_view path_text, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    if (path_text.starts_with(prefix)) return true;
  }
  return false;
}

bool has_listed_ending(std::string_view path_text, const std::vector<std::string>& fileextensions) {
  for (const std::string& value : fileextensions) {
    if (path_text.ends_with(value)) return true;
  }
  return false;
}

// keep_entry with the joined ignore paths made once for the whole walk.
bool keep_joined(const fs::directory_entry& entry, const std::vector<std::string>& joined_ignore,
                 const std::vector<std::string>& fileextensions) {
  const std::string& path_text = entry.path().native();
  if (!is_valid_utf8(path_text)) {
    throw std::runtime_error(
        fmt::format("walked path is not valid UTF-8: {}", one_line(path_text)));
  }
  if (names_directory(entry)) return !begins_with_any(path_text, joined_ignore);
  return has_listed_ending(path_text, fileextensions);
}

}  // namespace

bool keep_entry(const fs::path& dir, const fs::directory_entry& entry,
                const std::vector<std::string>& ignore,
                const std::vector<std::string>& fileextensions) {
  return keep_joined(entry, joined_ignore_paths(dir, ignore), fileextensions);
}

bool is_regular_file_entry(const fs::directory_entry& entry) {
  std::error_code error;
  return own_type(entry, error) == fs::file_type::regular;
}

DirectoryWalk::DirectoryWalk(const fs::path& dir, const std::vector<std::string>& ignore,
                             const std::vector<std::string>& fileextensions,
                             DirectorySkipped on_skipped, EntryTypeReader read_type)
    : dir_(dir),
      joined_ignore_(joined_ignore_paths(dir, ignore)),
      fileextensions_(fileextensions),
      on_skipped_(std::move(on_skipped)),
      read_type_(read_type ? std::move(read_type) : EntryTypeReader(own_type)) {}

bool DirectoryWalk::keep(const fs::directory_entry& entry) const {
  return keep_joined(entry, joined_ignore_, fileextensions_);
}

void DirectoryWalk::tell_skipped(const fs::path& directory, const std::error_code& error) const {
  if (on_skipped_) on_skipped_(directory, error);
}

void DirectoryWalk::tell_skipped(Listing& listing, const std::error_code& error) const {
  if (listing.told) return;
  listing.told = true;
  tell_skipped(listing.directory, error);
}

void DirectoryWalk::descend(const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator listing(directory, fs::directory_options::none, error);
  if (error) {
    tell_skipped(directory, error);
    return;
  }
  if (listing != fs::directory_iterator()) open_.push_back(Listing{directory, std::move(listing)});
}

std::optional<fs::directory_entry> DirectoryWalk::next_root() {
  std::error_code error;
  fs::directory_entry root(dir_, error);
  if (!error) root.status(error);  // links followed: a root link is walked into
  if (error) {
    // Only a root that is not there is passed over in silence.
    if (error != std::errc::no_such_file_or_directory) tell_skipped(dir_, error);
    return std::nullopt;
  }
  if (!keep(root)) return std::nullopt;
  if (names_directory(root)) descend(dir_);
  return root;
}

std::optional<fs::directory_entry> DirectoryWalk::next() {
  if (!root_done_) {
    root_done_ = true;
    return next_root();
  }
  return next_listed();
}

std::optional<fs::directory_entry> DirectoryWalk::next_listed() {
  while (!open_.empty()) {
    Listing& listing = open_.back();
    fs::directory_entry entry = *listing.next;
    std::error_code type_error;
    const fs::file_type type = read_type_(entry, type_error);
    if (type_error) tell_skipped(listing, type_error);
    std::error_code error;
    listing.next.increment(error);  // an error ends this directory's listing
    if (error) tell_skipped(listing, error);
    if (error || listing.next == fs::directory_iterator()) open_.pop_back();

    if (type_error || !keep(entry)) continue;
    if (type == fs::file_type::directory) descend(entry.path());
    return entry;
  }
  return std::nullopt;
}

}  // namespace sheafline
