/*
 * Adds to CLI11 the lookups the form needs, and the one strict parse used by both the form's
 * validation and the child run. Markers are validators that accept every value and are found again
 * by their names: the any-path hint, the has-defaults mark, and a variable name carried inside a
 * validator's name. parse_command_line first rewrites empty joined values, then refuses
 * option-like separate values, and only then hands the words to CLI11. collect_values turns
 * CLI11's results into a ParsedCommand, filling each unset option from defaults_of.
 */
#include "form/command_line.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace sheafline::form {
namespace {

constexpr const char* kAnyPathHint = "form:any-path";
constexpr const char* kHasDefaults = "form:defaults";
constexpr std::string_view kEnvironmentPrefix = "form:environment=";

// The check returns the empty string, which CLI11 takes as success, so a marker never refuses a
// value; only its name carries meaning.
CLI::Validator marker(const std::string& name) {
  return CLI::Validator([](const std::string&) { return std::string(); }, "", name);
}

// Relies on get_validator(name) throwing CLI::OptionNotFound when no validator has that name.
bool has_validator(const CLI::Option& option, const char* name) {
  // CLI11 2.1 offers the lookup on non-const options only; it does not modify.
  try {
    const_cast<CLI::Option&>(option).get_validator(name);
    return true;
  } catch (const CLI::OptionNotFound&) {
    return false;
  }
}

// CLI11 2.1 has no accessor for its help and version flags: they are known by
// their names and by taking no value.
bool is_builtin_flag(const CLI::Option& option) {
  if (option.get_expected_max() != 0) return false;
  return option.check_lname("help") || option.check_lname("help-all") ||
         option.check_lname("version");
}

bool takes_value(const CLI::Option& option) { return option.get_expected_min() > 0; }

// The option that a separate word names, when the word names one exactly.
const CLI::Option* option_named_by(const CLI::App& app, const std::string& word) {
  // Only an exact separate option word counts, such as "--key" or "-k". The words "--key=v", "-kv"
  // and "--" name nothing here, since a value is already joined or the word is no option.
  const bool long_name = word.size() > 2 && word.starts_with("--") &&
                         word.find('=') == std::string::npos;
  const bool short_name = word.size() == 2 && word[0] == '-' && word[1] != '-';
  if (!long_name && !short_name) return nullptr;
  return app.get_option_no_throw(word);
}

bool looks_like_option(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

std::optional<std::string> refuse_option_like_values(const CLI::App& app,
                                                     const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    const CLI::Option* option = option_named_by(app, args[i]);
    if (option == nullptr || !takes_value(*option)) continue;
    // Example: "--length" followed by "-1" is refused here, although CLI11 alone would take -1 as
    // the value; the message names the option and its type.
    if (i + 1 < args.size() && looks_like_option(args[i + 1])) {
      return fmt::format("{}: 1 required {} missing", option->get_name(),
                         option->get_type_name());
    }
  }
  return std::nullopt;
}

// CLI11 drops the empty value of "--name=" and takes the next word in its
// place; as two words, "--name" and "", the empty value stays the value.
std::vector<std::string> split_empty_joined_values(const CLI::App& app,
                                                   const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size());
  bool options_ended = false;
  for (const std::string& word : args) {
    if (word == "--") options_ended = true;
    // The '=' must be the word's only '=' and its last character, with a name of at least one
    // character before it: "--key=" qualifies, while "--key=a=" and "--=" do not.
    const bool empty_joined = !options_ended && word.size() > 3 && word.starts_with("--") &&
                              word.find('=') == word.size() - 1;
    if (empty_joined) {
      std::string name = word.substr(0, word.size() - 1);
      const CLI::Option* option = option_named_by(app, name);
      // An unknown name or a flag keeps its word unchanged, so CLI11 reports it as it would
      // anyway.
      if (option != nullptr && takes_value(*option)) {
        words.push_back(std::move(name));
        words.emplace_back();
        continue;
      }
    }
    words.push_back(word);
  }
  return words;
}

ParsedCommand collect_values(const CLI::App& app) {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  for (const CLI::Option* option : user_options(app)) {
    std::vector<std::string> given;
    for (const std::string& value : option->results()) given.push_back(value);
    // For an option that was not given, its declared defaults are used, or else no value at all,
    // which all_values reports as nothing.
    if (option->count() == 0) given = defaults_of(*option).value_or(std::vector<std::string>{});
    values.emplace(option_id(*option), std::move(given));
  }
  return ParsedCommand(std::move(values));
}

}  // namespace

CLI::Validator any_path_hint() { return marker(kAnyPathHint); }

bool has_any_path_hint(const CLI::Option& option) { return has_validator(option, kAnyPathHint); }

CLI::Validator pass_in_environment(const std::string& variable) {
  // The variable's name travels in the validator's name after the prefix, so the variable TOKEN
  // gives the name "form:environment=TOKEN".
  return marker(std::string(kEnvironmentPrefix) + variable);
}

std::optional<std::string> environment_variable_of(const CLI::Option& option) {
  auto& mutable_option = const_cast<CLI::Option&>(option);  // CLI11 2.1: lookup is non-const only
  // Walks the validators by index until get_validator throws OptionNotFound or returns null,
  // either of which ends the list; the first name with the prefix wins.
  for (int index = 0;; ++index) {
    const CLI::Validator* validator = nullptr;
    try {
      validator = mutable_option.get_validator(index);
    } catch (const CLI::OptionNotFound&) {
      return std::nullopt;
    }
    if (validator == nullptr) return std::nullopt;
    if (validator->get_name().starts_with(kEnvironmentPrefix)) {
      return validator->get_name().substr(kEnvironmentPrefix.size());
    }
  }
}

void set_defaults(CLI::Option& option, const std::vector<std::string>& values) {
  if (is_repeatable(option)) {
    // The list is kept as CLI11's default text "[a,b]", read back by splitting.
    for (const std::string& value : values) {
      // Example: {"a","b"} is kept as "[a,b]". A value "a,b" would read back as two values, so it
      // is refused.
      if (value.find(',') != std::string::npos) {
        throw std::logic_error("a default value of a repeatable option may not hold a comma");
      }
    }
    option.default_str(fmt::format("[{}]", fmt::join(values, ",")));
  } else {
    // A once-only option keeps only the first value; an empty list gives the empty default.
    option.default_str(values.empty() ? std::string() : values.front());
  }
  // defaults_of checks for this marker, so an empty default text still counts as declared.
  option.check(marker(kHasDefaults));
}

std::optional<std::vector<std::string>> defaults_of(const CLI::Option& option) {
  if (!has_validator(option, kHasDefaults)) return std::nullopt;
  std::string text = option.get_default_str();
  if (!is_repeatable(option)) return std::vector<std::string>{text};
  std::vector<std::string> values;
  // Strips the brackets and splits on every comma. Example: "[x,,y]" gives "x", "" and "y", "[]"
  // gives no values, and a text shorter than two characters gives none.
  if (text.size() < 2) return values;
  text = text.substr(1, text.size() - 2);
  if (text.empty()) return values;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    values.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return values;
}

std::string option_id(const CLI::Option& option) {
  // CLI11 keeps long and short names without their dashes, so the option "--delimiter" has the id
  // "delimiter".
  if (!option.get_lnames().empty()) return option.get_lnames().front();
  if (!option.get_snames().empty()) return option.get_snames().front();
  return option.get_name();
}

bool is_repeatable(const CLI::Option& option) {
  return option.get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
}

std::vector<std::string> value_words(const CLI::Option& option, const std::string& value) {
  // A long name always joins the value, even an empty one; parse_command_line splits "--key=" back
  // into "--key" and "".
  if (!option.get_lnames().empty()) return {fmt::format("--{}={}", option.get_lnames().front(), value)};
  if (option.get_snames().empty()) throw std::logic_error("a positional argument has no option word");
  const std::string word = "-" + option.get_snames().front();
  if (value.empty()) return {word, value};
  return {word + value};
}

std::vector<const CLI::Option*> user_options(const CLI::App& app) {
  std::vector<const CLI::Option*> options;
  for (const CLI::Option* option : app.get_options()) {
    if (is_builtin_flag(*option)) continue;
    options.push_back(option);
  }
  return options;
}

std::optional<std::string> ParsedCommand::one_value(std::string_view id) const {
  auto values = all_values(id);
  if (!values) return std::nullopt;
  return std::move(values->front());
}

std::optional<std::vector<std::string>> ParsedCommand::all_values(std::string_view id) const {
  const auto found = values_.find(id);
  if (found == values_.end()) {
    throw std::logic_error(fmt::format("the command line defines no argument '{}'", id));
  }
  if (found->second.empty()) return std::nullopt;
  return found->second;
}

ParseOutcome parse_command_line(CLI::App& app, const std::vector<std::string>& args) {
  ParseOutcome outcome;
  // The same definition is parsed again on every call, so the results of the previous parse are
  // dropped first.
  app.clear();
  const std::vector<std::string> words = split_empty_joined_values(app, args);
  if (auto refusal = refuse_option_like_values(app, words)) {
    outcome.text = std::move(*refusal);
    return outcome;
  }
  // CLI11's vector overload of parse reads its arguments from the back, so the words are handed
  // over in reverse.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    outcome.kind = ParseOutcome::Kind::kHelpOrVersion;
    outcome.text = app.help();
    return outcome;
  } catch (const CLI::CallForAllHelp&) {
    outcome.kind = ParseOutcome::Kind::kHelpOrVersion;
    outcome.text = app.help("", CLI::AppFormatMode::All);
    return outcome;
  } catch (const CLI::CallForVersion& request) {
    outcome.kind = ParseOutcome::Kind::kHelpOrVersion;
    outcome.text = std::string(request.what()) + "\n";
    return outcome;
  } catch (const CLI::ParseError& error) {
    outcome.text = error.what();
    return outcome;
  }
  outcome.kind = ParseOutcome::Kind::kParsed;
  outcome.command = collect_values(app);
  return outcome;
}

}  // namespace sheafline::form
