/*
 * Drives the real upload command definition through form::parse_command_line and then
 * build_upload_args, and checks the UploadArgs that result. It also covers check_length, which
 * refuses lengths below 1 and lengths whose fourfold overflows 64 bits. It checks the exact
 * messages for refused command lines and the help and version texts. Last, it checks how the form
 * layer sees each option: order, path hint, environment variable, defaults and whether the option
 * repeats.
 */
#include "arguments/upload_command.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arguments/build_upload_args.h"
#include "form/command_line.h"

namespace sheafline {
namespace {

using form::ParseOutcome;

// Builds a new command on each call, so no parsed state carries from one test to the next.
ParseOutcome parse(const std::vector<std::string>& args) {
  auto command = build_upload_command();
  return form::parse_command_line(*command, args);
}

// Uses EXPECT because a helper that returns a value cannot use ASSERT. If the record is not
// UploadArgs, std::get throws bad_variant_access and the test fails there.
UploadArgs parse_args(const std::vector<std::string>& args) {
  ParseOutcome outcome = parse(args);
  EXPECT_EQ(outcome.kind, ParseOutcome::Kind::kParsed) << outcome.text;
  auto record = build_upload_args(outcome.command);
  EXPECT_TRUE(std::holds_alternative<UploadArgs>(record));
  return std::get<UploadArgs>(record);
}

TEST(UploadCommandTest, DefaultsWhenNothingIsGiven) {
  UploadArgs args = parse_args({});
  EXPECT_FALSE(args.dir);
  EXPECT_FALSE(args.key);
  EXPECT_EQ(args.namespace_, "");
  EXPECT_FALSE(args.delimiter);
  EXPECT_EQ(args.length, 100u);
  EXPECT_TRUE(args.fileextensions.empty());
  // The ignore list defaults to two entries, while fileextensions has no default and stays empty.
  EXPECT_EQ(args.ignore, (std::vector<std::string>{".obsidian", ".git"}));
}

TEST(UploadCommandTest, GivenValuesReplaceDefaults) {
  // -f and --fileextensions fill one list in the order given. "md,txt" stays one entry because
  // commas are not split, and an empty "-f" value adds "". "+7" reads as 7.
  UploadArgs args = parse_args({"--dir", "notes", "-k", "token", "-n", "", "-d", "", "-l", "+7",
                                "-f", "md", "--fileextensions", "txt", "-f", "md,txt", "-f", "",
                                "--ignore", "drafts"});
  EXPECT_EQ(args.dir, std::filesystem::path("notes"));
  EXPECT_EQ(args.key, "token");
  EXPECT_EQ(args.namespace_, "");
  EXPECT_EQ(args.delimiter, "");
  EXPECT_EQ(args.length, 7u);
  EXPECT_EQ(args.fileextensions, (std::vector<std::string>{"md", "txt", "md,txt", ""}));
  EXPECT_EQ(args.ignore, (std::vector<std::string>{"drafts"}));
}

// Bytes that are not UTF-8 reach the path unchanged, compared through native() as the raw string.
TEST(UploadCommandTest, NonUnicodeDirIsKeptUnchanged) {
  const std::string bytes = "notes\xff\xfe";
  UploadArgs args = parse_args({"--dir", bytes, "-f", "md"});
  ASSERT_TRUE(args.dir);
  EXPECT_EQ(args.dir->native(), bytes);
}

// 4611686018427387903 is the largest length accepted: four times it is 18446744073709551612, which
// fits in 64 bits. One more, times four, is 2^64 and is refused. One leading '+' and leading zeros
// are allowed. A space, '-', a fraction or an exponent is not.
TEST(UploadCommandTest, LengthCheck) {
  struct Case {
    const char* value;
    const char* message;  // nullptr: accepted
    std::uint64_t length;
  };
  const Case cases[] = {
      {"+7", nullptr, 7},
      {"007", nullptr, 7},
      {"18446744073709551615", "length is too large: four times it must fit in an unsigned 64-bit size", 0},
      {"4611686018427387903", nullptr, 4611686018427387903u},
      {"4611686018427387904", "length is too large: four times it must fit in an unsigned 64-bit size", 0},
      {"0", "length must be at least 1", 0},
      {"1.5", "invalid digit found in string", 0},
      {"1e3", "invalid digit found in string", 0},
      {" 5", "invalid digit found in string", 0},
      {"-1", "invalid digit found in string", 0},
      {"+", "invalid digit found in string", 0},
      {"-", "invalid digit found in string", 0},
      {"++1", "invalid digit found in string", 0},
      {"", "cannot parse integer from empty string", 0},
      {"99999999999999999999", "number too large to fit in target type", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<std::uint64_t> checked = check_length(c.value);
    if (c.message == nullptr) {
      ASSERT_TRUE(checked.ok()) << checked.error().description;
      EXPECT_EQ(checked.value(), c.length);
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().description, c.message);
    }
  }
}

// A lone "-1" or "---" is taken as an option, not as a value, so the option before it reports a
// missing value. A value joined with '=' is always a value. The unexpected-arguments message lists
// "red" before "--colour".
TEST(UploadCommandTest, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-l", "1.5"}, "--length: invalid digit found in string"},
      {{"-l", "0"}, "--length: length must be at least 1"},
      {{"-l", ""}, "--length: cannot parse integer from empty string"},
      {{"-l", "99999999999999999999"}, "--length: number too large to fit in target type"},
      {{"-l", "-1"}, "--length: 1 required LENGTH missing"},
      {{"-d", "---"}, "--delimiter: 1 required DELIMITER missing"},
      {{"--key", "--dir"}, "--key: 1 required KEY missing"},
      {{"--key", "a", "--key", "b"}, "--key: At Most 1 required but received 2"},
      {{"--key"}, "--key: 1 required KEY missing"},
      {{"--colour", "red"}, "The following arguments were not expected: red --colour"},
      {{"-k", "\xff"}, "--key: value is not valid UTF-8 text"},
      {{"-f", "md", "-f", "\xc0\xaf"}, "--fileextensions: value is not valid UTF-8 text"},
      // A value joined with "=" and empty is the empty value, never the next word.
      {{"--length=", "-f", "md"}, "--length: cannot parse integer from empty string"},
      {{"--length=", "5"}, "--length: cannot parse integer from empty string"},
      {{"--key=", "--dir2"}, "The following argument was not expected: --dir2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParseOutcome outcome = parse(c.args);
    EXPECT_EQ(outcome.kind, ParseOutcome::Kind::kRefused);
    EXPECT_EQ(outcome.text, c.message);
  }
}

TEST(UploadCommandTest, HyphenValuesJoinedOrAloneAreValues) {
  // Joined with '=', "---" and "+3" are values. A lone "-" is also taken as a value.
  UploadArgs args = parse_args({"--delimiter=---", "-k", "-", "--length=+3"});
  EXPECT_EQ(args.delimiter, "---");
  EXPECT_EQ(args.key, "-");
  EXPECT_EQ(args.length, 3u);
}

TEST(UploadCommandTest, EmptyJoinedValuesAreEmpty) {
  // Each empty joined value yields "", including one list entry for ignore, which replaces its two
  // defaults.
  UploadArgs args = parse_args({"--namespace=", "-f", "md", "--key=", "--dir", "notes",
                                "--delimiter=", "--ignore=", "--fileextensions="});
  EXPECT_EQ(args.namespace_, "");
  EXPECT_EQ(args.key, "");
  EXPECT_EQ(args.dir, std::filesystem::path("notes"));
  EXPECT_EQ(args.delimiter, "");
  EXPECT_EQ(args.fileextensions, (std::vector<std::string>{"md", ""}));
  EXPECT_EQ(args.ignore, (std::vector<std::string>{""}));
}

TEST(UploadCommandTest, HelpAndVersion) {
  // Version output is the version text followed by a line feed, with kind kHelpOrVersion.
  ParseOutcome version = parse({"--version"});
  EXPECT_EQ(version.kind, ParseOutcome::Kind::kHelpOrVersion);
  EXPECT_EQ(version.text, "0.1.0\n");

  ParseOutcome help = parse({"--help"});
  ASSERT_EQ(help.kind, ParseOutcome::Kind::kHelpOrVersion);
  // Only substrings are checked, so the layout and wrapping of the help text may change without
  // failing this test.
  for (const char* expected :
       {"Sheafline enables you to upload data from a directory into pinecone", "--dir DIR",
        "-k,--key KEY", "The Generated Token From Quillbay", "-n,--namespace NAMESPACE",
        "namespace is the pinecone namespace to insert the value into", "-d,--delimiter DELIMITER",
        "String to delimiter string, when given a value length based delimination is not used",
        "-l,--length LENGTH", "Sets the length delimiter value, this default to character",
        "-f,--fileextensions FILEEXTENSIONS",
        "file extensions to search for, examples are \"md\" or \"txt\", don't include the period",
        "--ignore IGNORE", "Directories or files to ignore during the scan"}) {
    EXPECT_NE(help.text.find(expected), std::string::npos) << expected << "\n" << help.text;
  }
}

TEST(UploadCommandTest, DefinitionAsTheFormReadsIt) {
  auto command = build_upload_command();
  EXPECT_EQ(command->get_name(), "sheafline");
  std::vector<std::string> ids;
  // The first long name of each user option gives its id, and they must come in this order.
  for (const CLI::Option* option : form::user_options(*command)) {
    ids.push_back(option->get_lnames().front());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"dir", "key", "namespace", "delimiter", "length",
                                           "fileextensions", "ignore"}));
  const CLI::Option& dir = *command->get_option("--dir");
  // --dir carries a path hint but no default and no environment variable, while --key is read from
  // QUILLBAY_TOKEN.
  EXPECT_TRUE(form::has_any_path_hint(dir));
  EXPECT_FALSE(form::defaults_of(dir));
  EXPECT_FALSE(form::has_any_path_hint(*command->get_option("--key")));
  EXPECT_EQ(form::environment_variable_of(*command->get_option("--key")), "QUILLBAY_TOKEN");
  EXPECT_FALSE(form::environment_variable_of(dir));
  EXPECT_EQ(form::defaults_of(*command->get_option("--namespace")), std::vector<std::string>{""});
  EXPECT_EQ(form::defaults_of(*command->get_option("--length")), std::vector<std::string>{"100"});
  EXPECT_FALSE(form::defaults_of(*command->get_option("--fileextensions")));
  EXPECT_EQ(form::defaults_of(*command->get_option("--ignore")),
            (std::vector<std::string>{".obsidian", ".git"}));
  EXPECT_TRUE(form::is_repeatable(*command->get_option("--ignore")));
  EXPECT_FALSE(form::is_repeatable(*command->get_option("--key")));
}

}  // namespace
}  // namespace sheafline
