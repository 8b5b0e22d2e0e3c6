#ifndef SHEAFLINE_TESTS_SUPPORT_ENVIRONMENT_H_
#define SHEAFLINE_TESTS_SUPPORT_ENVIRONMENT_H_

#include <cstdlib>
#include <optional>
#include <string>

namespace sheafline::testing {

// Sets, clears or reads a variable of this process's environment. Tests call these
// only while no other thread of theirs runs (a suite's set-up, or a test
// before it starts any task), so nothing reads the environment meanwhile.
inline void set_environment(const std::string& name, const std::string& value) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe) no other thread runs, see above
  ::setenv(name.c_str(), value.c_str(), 1);
}

inline void unset_environment(const std::string& name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe) no other thread runs, see above
  ::unsetenv(name.c_str());
}

// The variable's value, or nullopt when it is not set.
inline std::optional<std::string> environment_value(const std::string& name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe) no other thread runs, see above
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return value;
}

// Sets the variable to `value`, or clears it when that is nullopt.
inline void restore_environment(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    set_environment(name, *value);
  } else {
    unset_environment(name);
  }
}

}  // namespace sheafline::testing

#endif  // SHEAFLINE_TESTS_SUPPORT_ENVIRONMENT_H_
