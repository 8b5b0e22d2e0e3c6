#ifndef SHEAFLINE_FORM_COMMAND_LINE_H_
#define SHEAFLINE_FORM_COMMAND_LINE_H_

// What the form generator reads from a CLI::App beyond CLI11's own fields,
// and the one parse that both the form's validation and the child run use.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace sheafline::form {

// Marks an option whose value is any path, file or directory: the form gives
// its row a file chooser and a directory chooser. The check accepts every value.
CLI::Validator any_path_hint();
bool has_any_path_hint(const CLI::Option& option);

// Marks a secret option: the form masks its field and hands a non-empty value
// to the child in the environment variable `variable`, never on its command
// line. The check accepts every value.
CLI::Validator pass_in_environment(const std::string& variable);
std::optional<std::string> environment_variable_of(const CLI::Option& option);

// Declares the values an option takes when it is not given: one text for a
// once-only option (the empty text is a real default), a list for a
// repeatable one (whose values may hold no comma: std::logic_error). CLI11
// cannot tell an empty default from none, so the declaration is kept beside
// its default text.
void set_defaults(CLI::Option& option, const std::vector<std::string>& values);
std::optional<std::vector<std::string>> defaults_of(const CLI::Option& option);

// The option's id: its first long name without dashes, else its first short
// name, else its positional name.
std::string option_id(const CLI::Option& option);

// True for an option that may occur any number of times.
bool is_repeatable(const CLI::Option& option);

// The words that hand `value` to a named `option` on a command line, as the
// form passes it: joined to the long name ("--delimiter=---"), else to the
// short name ("-d---"), so that the parser never reads a value that begins
// with a hyphen as an option. An empty value after a short name is a word of
// its own, since "-d" alone takes the next word.
std::vector<std::string> value_words(const CLI::Option& option, const std::string& value);

// The options of `app` that the user fills in, in definition order: every
// option but CLI11's own help and version flags.
std::vector<const CLI::Option*> user_options(const CLI::App& app);

// The values of one successful parse, by option id (the long name without
// dashes): the values given, in order, or else the declared defaults.
class ParsedCommand {
 public:
  ParsedCommand() = default;
  explicit ParsedCommand(std::map<std::string, std::vector<std::string>, std::less<>> values)
      : values_(std::move(values)) {}

  // The first value, or nothing when the id holds none. Throws
  // std::logic_error for an id that the definition lacks.
  std::optional<std::string> one_value(std::string_view id) const;
  // Every value in order, or nothing when the id holds none. Throws like
  // one_value.
  std::optional<std::vector<std::string>> all_values(std::string_view id) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

struct ParseOutcome {
  enum class Kind { kParsed, kHelpOrVersion, kRefused };
  Kind kind = Kind::kRefused;
  ParsedCommand command;  // kParsed only
  std::string text;       // the help or version text, or the refusal
};

// Parses `args` (without the program name) against `app`. Stricter than
// CLI11 alone: a word that begins with '-' and has more characters is never
// taken as the separate value of the option before it, so "--key --dir" and
// "--length -1" are refused, while "--key=-1" and a lone "-" are values; and
// "--key=" is the empty value, never the word after it.
ParseOutcome parse_command_line(CLI::App& app, const std::vector<std::string>& args);

}  // namespace sheafline::form

#endif  // SHEAFLINE_FORM_COMMAND_LINE_H_
