#ifndef SHEAFLINE_FUZZ_FUZZ_FILE_H_
#define SHEAFLINE_FUZZ_FUZZ_FILE_H_

// The cutters read files by path: each input is written to one file of this
// process held in memory (a memfd, opened again through /proc), since
// rewriting a disk file for every input costs milliseconds on ext4.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace sheafline::fuzz {

inline int fuzz_file_descriptor() {
  static const int descriptor = [] {
    const int made = memfd_create("sheafline-fuzz", 0);
    if (made < 0) std::abort();
    return made;
  }();
  return descriptor;
}

inline std::filesystem::path write_fuzz_file(std::string_view bytes) {
  const int descriptor = fuzz_file_descriptor();
  if (ftruncate(descriptor, 0) != 0) std::abort();
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t got = pwrite(descriptor, bytes.data() + written, bytes.size() - written,
                               static_cast<off_t>(written));
    if (got <= 0) std::abort();
    written += static_cast<std::size_t>(got);
  }
  return "/proc/self/fd/" + std::to_string(descriptor);
}

}  // namespace sheafline::fuzz

#endif  // SHEAFLINE_FUZZ_FUZZ_FILE_H_
