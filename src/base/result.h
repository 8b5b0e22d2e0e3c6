#ifndef SHEAFLINE_BASE_RESULT_H_
#define SHEAFLINE_BASE_RESULT_H_

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace sheafline {

// An expected failure: one line that names the operation, the object and the
// reason, like "stat(notes/a.md): No such file or directory".
struct Error {
  // Whether the same operation, tried again unchanged, may succeed: set where
  // the failure is known (a dropped connection, a time-out), so that no caller
  // reads it from the text. A failure is final unless it says otherwise.
  enum class Kind { kFinal, kTransient };

  std::string description;
  Kind kind = Kind::kFinal;
};

// Either a value or the Error that stopped it from being made.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }

  const Error& error() const { assert(!ok()); return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// The outcome of an operation that makes nothing.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(failed_); return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace sheafline

#endif  // SHEAFLINE_BASE_RESULT_H_
