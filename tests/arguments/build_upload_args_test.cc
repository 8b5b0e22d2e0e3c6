/*
 * Checks build_upload_args, which turns a form::ParsedCommand, mapping each option id to its list
 * of given texts, into either UploadArgs or an ArgumentError with a kind and a message. complete()
 * gives all seven ids with values that pass, and each test changes one entry from it.
 */
#include "arguments/build_upload_args.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sheafline {
namespace {

using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Every one of the seven ids is present. Only namespace and length, the two required ones, carry a
// value.
Values complete() {
  return {{"dir", {}},          {"key", {}},           {"namespace", {""}}, {"delimiter", {}},
          {"length", {"100"}}, {"fileextensions", {}}, {"ignore", {}}};
}

TEST(BuildUploadArgsTest, Errors) {
  struct Case {
    const char* name;
    Values values;
    ArgumentError::Kind kind;
    const char* message;
  };
  Values no_namespace = complete();
  no_namespace["namespace"] = {};
  // With both required values empty, namespace is the one reported.
  Values neither = no_namespace;
  neither["length"] = {};
  Values no_length = complete();
  no_length["length"] = {};
  Values letter = complete();
  // "1a0" reaches the length check and fails as a value-validation error, not as a missing
  // argument.
  letter["length"] = {"1a0"};
  const Case cases[] = {
      {"no namespace", no_namespace, ArgumentError::Kind::kMissingRequiredArgument,
       "The following required argument was not provided: namespace"},
      {"neither", neither, ArgumentError::Kind::kMissingRequiredArgument,
       "The following required argument was not provided: namespace"},
      {"no length", no_length, ArgumentError::Kind::kMissingRequiredArgument,
       "The following required argument was not provided: length"},
      {"letter in length", letter, ArgumentError::Kind::kValueValidation,
       "Invalid value for length: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = build_upload_args(form::ParsedCommand(c.values));
    ASSERT_TRUE(std::holds_alternative<ArgumentError>(record));
    EXPECT_EQ(std::get<ArgumentError>(record).kind, c.kind);
    EXPECT_EQ(std::get<ArgumentError>(record).message, c.message);
  }
}

TEST(BuildUploadArgsTest, ListsKeepDuplicatesAndEmptyTextsInOrder) {
  Values values = complete();
  values["ignore"] = {"a", "", "a"};
  values["fileextensions"] = {"md", "md"};
  auto record = build_upload_args(form::ParsedCommand(values));
  ASSERT_TRUE(std::holds_alternative<UploadArgs>(record));
  EXPECT_EQ(std::get<UploadArgs>(record).ignore, (std::vector<std::string>{"a", "", "a"}));
  EXPECT_EQ(std::get<UploadArgs>(record).fileextensions, (std::vector<std::string>{"md", "md"}));
}

// Removing an id outright, as opposed to leaving its list empty, throws std::logic_error and is
// not reported as an ArgumentError.
TEST(BuildUploadArgsTest, UnknownIdIsAProgrammingError) {
  Values values = complete();
  values.erase("ignore");
  EXPECT_THROW(build_upload_args(form::ParsedCommand(values)), std::logic_error);
}

}  // namespace
}  // namespace sheafline
