#ifndef SHEAFLINE_TESTS_SUPPORT_ENVIRONMENT_H_
#define SHEAFLINE_TESTS_SUPPORT_ENVIRONMENT_H_

#include <cstdlib>
#include <string>

namespace sheafline::testing {

// Sets or clears a variable of this process's environment. Tests call these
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

}  // namespace sheafline::testing

#endif  // SHEAFLINE_TESTS_SUPPORT_ENVIRONMENT_H_
