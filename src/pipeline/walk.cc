#include "pipeline/walk.h"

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

bool names_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool is_pruned(std::string_view path_text, const fs::path& dir,
               const std::vector<std::string>& ignore) {
  for (const std::string& value : ignore) {
    const fs::path joined = dir / value;
    if (path_text.starts_with(joined.native())) return true;
  }
  return false;
}

bool has_listed_ending(std::string_view path_text, const std::vector<std::string>& fileextensions) {
  for (const std::string& value : fileextensions) {
    if (path_text.ends_with(value)) return true;
  }
  return false;
}

}  // namespace

bool keep_entry(const fs::path& dir, const fs::directory_entry& entry,
                const std::vector<std::string>& ignore,
                const std::vector<std::string>& fileextensions) {
  const std::string& path_text = entry.path().native();
  if (!is_valid_utf8(path_text)) {
    throw std::runtime_error(
        fmt::format("walked path is not valid UTF-8: {}", one_line(path_text)));
  }
  if (names_directory(entry.path())) return !is_pruned(path_text, dir, ignore);
  return has_listed_ending(path_text, fileextensions);
}

bool is_regular_file_entry(const fs::directory_entry& entry) {
  std::error_code error;
  return entry.symlink_status(error).type() == fs::file_type::regular;
}

DirectoryWalk::DirectoryWalk(const fs::path& dir, const std::vector<std::string>& ignore,
                             const std::vector<std::string>& fileextensions)
    : dir_(dir), ignore_(ignore), fileextensions_(fileextensions) {}

bool DirectoryWalk::keep(const fs::directory_entry& entry) const {
  return keep_entry(dir_, entry, ignore_, fileextensions_);
}

void DirectoryWalk::descend(const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator listing(directory, fs::directory_options::none, error);
  if (!error && listing != fs::directory_iterator()) open_.push_back(std::move(listing));
}

std::optional<fs::directory_entry> DirectoryWalk::next() {
  if (!root_done_) {
    root_done_ = true;
    std::error_code error;
    fs::directory_entry root(dir_, error);
    if (error || !root.exists(error) || error) return std::nullopt;
    if (!keep(root)) return std::nullopt;
    if (names_directory(dir_)) descend(dir_);
    return root;
  }
  return next_listed();
}

std::optional<fs::directory_entry> DirectoryWalk::next_listed() {
  while (!open_.empty()) {
    fs::directory_iterator& listing = open_.back();
    fs::directory_entry entry = *listing;
    std::error_code error;
    listing.increment(error);  // an error ends this directory's listing
    if (error || listing == fs::directory_iterator()) open_.pop_back();

    const fs::file_type own_type = entry.symlink_status(error).type();
    if (error) continue;  // an entry that cannot be read
    if (!keep(entry)) continue;
    if (own_type == fs::file_type::directory) descend(entry.path());
    return entry;
  }
  return std::nullopt;
}

}  // namespace sheafline
