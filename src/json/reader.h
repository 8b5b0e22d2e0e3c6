#ifndef SHEAFLINE_JSON_READER_H_
#define SHEAFLINE_JSON_READER_H_

// A strict reader of JSON bodies into our own records, streaming (no document
// tree). A body is one JSON value in UTF-8 with only JSON white space around
// it; the first failure ends the reading and is described in the words of the
// serde reader family, followed by " at line L column C" (the place where the
// reading stopped: a 1-based line, and the number of bytes read on that line).
// Found strings are never quoted in a message, since a reply's strings may be
// secrets: "invalid type: string, expected u32".
//
// A record declares itself next to its type, in its own namespace, with a
// function that argument-dependent lookup finds:
//
//   struct WhoAmI { std::string project_name; std::string user_label; };
//
//   inline const json::Kind& json_kind(json::Tag<WhoAmI>) {
//     static const json::Record kind = json::record<WhoAmI>("WhoAmI", {
//         json::field("project_name", &WhoAmI::project_name),
//         json::field("user_label", &WhoAmI::user_label),
//     });
//     return kind;
//   }
//
//   Result<WhoAmI> who = json::read<WhoAmI>(body);
//
// Member types: std::string, std::uint32_t, std::int32_t, std::uint64_t,
// std::int64_t, bool, float, std::vector<T>, std::optional<T> (null or left
// out), RawValue, Ignored, and any record or enum type that declares its
// `json_kind` the same way (an enum with json::Enum<E>). Kinds are immutable
// once made; any number of threads may read with them at the same time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace sheafline::json {

template <typename T>
struct Tag {};

// Any JSON value, kept as its exact text in the body.
struct RawValue {
  std::string text;
};

// Any JSON value, checked for syntax and passed over.
struct Ignored {};

class Kind;

// One scalar as the reader met it.
struct Scalar {
  enum class Type { kNull, kBoolean, kUnsigned, kSigned, kFloat, kString };
  Type type = Type::kNull;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // kUnsigned
  std::int64_t signed_value = 0;     // kSigned: always negative
  // kFloat: the number as written in the body (also "-0" and integers too
  // long for 64 bits), so that a kind converts it straight to its own type.
  std::string_view number_text;
  std::string* text = nullptr;       // kString: the unescaped text; a kind may move it out
};

// Where a value goes: the kind that reads it and the object that it fills.
struct Slot {
  const Kind* kind = nullptr;
  void* target = nullptr;
};

// What the reader counts for an open object or array of a kind.
struct Progress {
  std::size_t count = 0;    // members or elements met so far
  std::uint64_t seen = 0;   // records: a bit per field met
};

// How one C++ type is read. The reader calls these as the values come; a
// non-empty string returned is the failure's message (without the place).
class Kind {
 public:
  virtual ~Kind() = default;

  // What the messages name as expected: "a string", "u32", "struct User".
  virtual std::string expected() const = 0;
  // True when a record's member of this kind may be left out.
  virtual bool optional() const { return false; }

  // A scalar for `target`. By default every scalar is of the wrong type.
  virtual std::string read_scalar(void* target, Scalar& value) const;

  // An opening brace (`object`) or bracket for `target`: false when this
  // kind takes no such value, else `container` is set to what reads its
  // members or elements.
  virtual bool open(void* target, bool object, Slot& container) const;
  // An object's member: sets `slot` to where its value goes, or leaves it
  // empty to pass the value over; a non-empty result fails at once.
  virtual std::string member(void* target, std::string_view key, Progress& progress,
                             Slot& slot) const;
  // True when an array of this kind takes no further element.
  virtual bool full(const Progress& progress) const;
  // Where element number `progress.count` of an array goes.
  virtual Slot element(void* target, const Progress& progress) const;
  // The closing brace or bracket.
  virtual std::string close(void* target, bool object, const Progress& progress) const;
};

// "invalid type: {found}, expected {expected}" and "invalid value: ..." for a scalar.
std::string invalid_type(const Scalar& found, const Kind& expected);
std::string invalid_value(const Scalar& found, const Kind& expected);

template <typename T, typename = void>
struct KindOf {
  // Records and enums: their own json_kind, found by argument-dependent lookup.
  static const Kind& get() { return json_kind(Tag<T>{}); }
};

template <typename T>
const Kind& kind_of() {
  return KindOf<T>::get();
}

template <> struct KindOf<std::string> { static const Kind& get(); };
template <> struct KindOf<std::uint32_t> { static const Kind& get(); };
template <> struct KindOf<std::int32_t> { static const Kind& get(); };
template <> struct KindOf<std::uint64_t> { static const Kind& get(); };
template <> struct KindOf<std::int64_t> { static const Kind& get(); };
template <> struct KindOf<bool> { static const Kind& get(); };
template <> struct KindOf<float> { static const Kind& get(); };
template <> struct KindOf<RawValue> { static const Kind& get(); };
template <> struct KindOf<Ignored> { static const Kind& get(); };

// A JSON array read into a std::vector, element by element.
template <typename E>
class ListKind final : public Kind {
  static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no element to fill");

 public:
  std::string expected() const override { return "a sequence"; }
  bool open(void* target, bool object, Slot& container) const override {
    if (object) return false;
    static_cast<std::vector<E>*>(target)->clear();
    container = {this, target};
    return true;
  }
  Slot element(void* target, const Progress&) const override {
    auto& list = *static_cast<std::vector<E>*>(target);
    list.emplace_back();
    return {&kind_of<E>(), &list.back()};
  }
  std::string close(void*, bool, const Progress&) const override { return {}; }
};

template <typename E>
struct KindOf<std::vector<E>> {
  static const Kind& get() {
    static const ListKind<E> kind;
    return kind;
  }
};

// A value that may be null, or a member that may be left out.
template <typename E>
class OptionalKind final : public Kind {
  static_assert(!std::is_same_v<E, RawValue> && !std::is_same_v<E, Ignored>,
                "RawValue and Ignored take null themselves");

 public:
  std::string expected() const override { return inner().expected(); }
  bool optional() const override { return true; }
  std::string read_scalar(void* target, Scalar& value) const override {
    auto& slot = *static_cast<std::optional<E>*>(target);
    if (value.type == Scalar::Type::kNull) {
      slot.reset();
      return {};
    }
    return inner().read_scalar(&slot.emplace(), value);
  }
  bool open(void* target, bool object, Slot& container) const override {
    return inner().open(&static_cast<std::optional<E>*>(target)->emplace(), object, container);
  }

 private:
  static const Kind& inner() { return kind_of<E>(); }
};

template <typename E>
struct KindOf<std::optional<E>> {
  static const Kind& get() {
    static const OptionalKind<E> kind;
    return kind;
  }
};

// A text restricted to a set of values, read into an enum type.
template <typename E>
class Enum final : public Kind {
 public:
  Enum(std::initializer_list<std::pair<std::string_view, E>> values) : values_(values) {}

  // "one of `a`, `b`" (or "`a`" for a single value).
  std::string expected() const override {
    std::string text = values_.size() == 1 ? "" : "one of ";
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (i > 0) text += ", ";
      text += '`';
      text += values_[i].first;
      text += '`';
    }
    return text;
  }
  std::string read_scalar(void* target, Scalar& value) const override {
    if (value.type != Scalar::Type::kString) return invalid_type(value, *this);
    for (const auto& [name, item] : values_) {
      if (name == *value.text) {
        *static_cast<E*>(target) = item;
        return {};
      }
    }
    return "unknown variant, expected " + expected();
  }

 private:
  std::vector<std::pair<std::string_view, E>> values_;
};

// One member of a record, as json::field makes it.
struct FieldSpec {
  std::string name;  // the JSON key, compared byte for byte
  const Kind* kind;
  std::function<void*(void*)> locate;  // the record's object -> the member's object
};

template <typename T>
struct Field {
  FieldSpec spec;
};

template <typename T, typename M>
Field<T> field(std::string_view name, M T::*member) {
  return {{std::string(name), &kind_of<M>(),
           [member](void* record) -> void* { return &(static_cast<T*>(record)->*member); }}};
}

// A record: an object whose members are its fields, in any order, unknown
// members passed over, none twice, every field not optional present; with
// kObjectOrArray also an array of exactly its fields' values in declaration
// order. Messages call it "struct {name}".
class Record final : public Kind {
 public:
  enum class Forms { kObject, kObjectOrArray };

  // At most 64 fields.
  Record(std::string_view name, std::vector<FieldSpec> fields, Forms forms);

  std::string expected() const override;
  bool open(void* target, bool object, Slot& container) const override;
  std::string member(void* target, std::string_view key, Progress& progress,
                     Slot& slot) const override;
  bool full(const Progress& progress) const override;
  Slot element(void* target, const Progress& progress) const override;
  std::string close(void* target, bool object, const Progress& progress) const override;

 private:
  std::string name_;
  std::vector<FieldSpec> fields_;
  Forms forms_;
};

template <typename T>
Record record(std::string_view name, std::initializer_list<Field<T>> fields,
              Record::Forms forms = Record::Forms::kObject) {
  std::vector<FieldSpec> specs;
  specs.reserve(fields.size());
  for (const Field<T>& f : fields) specs.push_back(f.spec);
  return Record(name, std::move(specs), forms);
}

// Arrays and objects may nest this deep, the outermost counted as 1; a
// deeper one fails the reading ("recursion limit exceeded"), in values
// passed over too, so that a hostile body costs little.
inline constexpr std::size_t kMaxDepth = 128;

// Reads `body` as one value of `kind` into `target`, which must be an object
// of the kind's type in its default state. On failure `target` holds a part
// of the value and must not be used. A reading may start over once (see
// own_parser.h); `clear`, when given, puts `target` back in its default
// state first, else the kind overwrites what it wrote before.
Status read_value(std::string_view body, const Kind& kind, void* target,
                  void (*clear)(void*) = nullptr);

namespace detail {
// The two readings that read_value chooses from, each alone, for the checks
// that compare them. Through nlohmann's parser, which read_value falls back
// on:
Status read_value_through_nlohmann(std::string_view body, const Kind& kind, void* target);
// Through our own parser: true when it read the body whole and well; false
// when it gave up or the body failed, and `target` must not be used.
bool read_value_through_own_parser(std::string_view body, const Kind& kind, void* target);
}  // namespace detail

template <typename T>
Result<T> read(std::string_view body) {
  T value{};
  Status status = read_value(body, kind_of<T>(), &value, [](void* target) { *static_cast<T*>(target) = T{}; });
  if (!status) return status.error();
  return value;
}

template <typename T>
Result<T> read_through_nlohmann(std::string_view body) {
  T value{};
  Status status = detail::read_value_through_nlohmann(body, kind_of<T>(), &value);
  if (!status) return status.error();
  return value;
}

// The value, when our own parser alone reads the body whole and well.
template <typename T>
std::optional<T> read_through_own_parser(std::string_view body) {
  T value{};
  if (!detail::read_value_through_own_parser(body, kind_of<T>(), &value)) return std::nullopt;
  return value;
}

}  // namespace sheafline::json

#endif  // SHEAFLINE_JSON_READER_H_
