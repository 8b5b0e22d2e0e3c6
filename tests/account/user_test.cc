/*
 * Checks how a reply body becomes a User and how a request body is written. read_user turns a body
 * into a Result<User> that holds either all seven fields or one exact error message, and
 * json::read_through_own_parser must give the same User for well-formed replies. User can arrive
 * as an object with named members in any order or as a seven-element array in declaration order.
 * The failure table pins the message and the line and column for each fault.
 * write_get_user_request is checked for how it escapes the token. A folder of conformance files
 * sets how strictly the syntax is read.
 */
#include "account/user.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "json/reader.h"

namespace sheafline {
namespace {

using namespace std::string_view_literals;

// Ties the seven members into one tuple of references, so a single EXPECT_EQ compares them all and
// prints each one on a mismatch. The order is declaration order, which is also the order the array
// form uses.
auto fields(const User& u) {
  return std::tie(u.OpenAIApiKey, u.PineconeApiKey, u.PineconeEnvironment, u.PineconeIndex,
                  u.PineconeProjectName, u.TopK, u.Uid);
}

// Aggregate initialisation in declaration order, so TopK is 5. The array case in Reads expects
// this same User from its seven values taken by position.
const User kExpected{"sk-live-1", "pc-2", "us-east1-gcp", "notes", "proj", 5, "u-3"};

// 163 bytes; its last byte is the closing brace.
#define USER_BODY                                                                       \
  R"({"OpenAIApiKey":"sk-live-1","PineconeApiKey":"pc-2","PineconeEnvironment":"us-east1-gcp",)" \
  R"("PineconeIndex":"notes","PineconeProjectName":"proj","TopK":5,"Uid":"u-3"})"

// USER_BODY without its closing brace, 162 bytes. Appending a member to it gives a body whose
// columns can be counted from 163 on.
#define USER_BODY_BUT_LAST R"({"OpenAIApiKey":"sk-live-1","PineconeApiKey":"pc-2","PineconeEnvironment":"us-east1-gcp",)" \
  R"("PineconeIndex":"notes","PineconeProjectName":"proj","TopK":5,"Uid":"u-3")"

// Every body in the table must succeed in both readers and give the same seven fields.
TEST(ReadUserTest, Reads) {
  struct Case {
    const char* name;
    std::string_view body;
    User expected;
  };
  // The mixed-order case carries a later "TopK":0 and a nested "TopK":"no". It expects TopK 0,
  // which shows that the member at the top level is read and nested members are skipped.
  User topk_zero = kExpected;
  topk_zero.TopK = 0;
  User topk_max = kExpected;
  // 4294967295 is the largest u32. One more, 4294967296, fails in the Failures table with
  // "expected u32".
  topk_max.TopK = 4294967295u;
  const Case cases[] = {
      {"object", USER_BODY, kExpected},
      {"white space and a line feed after it", USER_BODY " \t\r\n\n", kExpected},
      {"any order, other members of every kind passed over",
       R"({"Uid":"u-3","note":"x","TopK":0,"nested":{"TopK":"no","a":[1,{"b":null}]},)"
       R"("PineconeIndex":"notes","list":[1,2.5,"s",[]],"OpenAIApiKey":"sk-live-1",)"
       R"("PineconeProjectName":"proj","count":-4e3,"PineconeApiKey":"pc-2","flag":true,)"
       R"("note":null,"PineconeEnvironment":"us-east1-gcp"})",
       topk_zero},
      {"largest TopK",
       R"({"OpenAIApiKey":"sk-live-1","PineconeApiKey":"pc-2","PineconeEnvironment":"us-east1-gcp",)"
       R"("PineconeIndex":"notes","PineconeProjectName":"proj","TopK":4294967295,"Uid":"u-3"})",
       topk_max},
      {"array of the seven values", R"(["sk-live-1","pc-2","us-east1-gcp","notes","proj",5,"u-3"])",
       kExpected},
      {"laid out on lines",
       "{\n  \"OpenAIApiKey\": \"sk-live-1\",\n  \"PineconeApiKey\": \"pc-2\",\n"
       "  \"PineconeEnvironment\": \"us-east1-gcp\",\n  \"PineconeIndex\": \"notes\",\n"
       "  \"PineconeProjectName\": \"proj\",\n  \"TopK\": 5,\n  \"Uid\": \"u-3\"\n}\n",
       kExpected},
      {"escapes in keys and values are decoded first",
       R"({"OpenAIApiKey":"sk-\u006cive-1","PineconeApiKey":"pc-2","PineconeEnvironment":"us-east1-gcp",)"
       R"("PineconeIndex":"notes","PineconeProjectName":"proj","T\u006fpK":5,"\u0055id":"u-3"})",
       kExpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<User> user = read_user(c.body);
    // ASSERT, not EXPECT, so value() is never reached on a failed Result. On failure the message
    // is printed.
    ASSERT_TRUE(user.ok()) << user.error().description;
    EXPECT_EQ(fields(user.value()), fields(c.expected));
    // Replies as well formed as these never need nlohmann's slower reading.
    const std::optional<User> fast = json::read_through_own_parser<User>(c.body);
    ASSERT_TRUE(fast.has_value()) << "our own parser gave up";
    EXPECT_EQ(fields(*fast), fields(c.expected));
  }
}

// A reply as the service sends it, keys of their real lengths, takes the
// fast path.
TEST(ReadUserTest, ARealisticReplyIsReadByOurOwnParser) {
  // The key is 8 + 156 = 164 characters long. That shows that a long string value on its own does
  // not push the own parser off its path.
  const std::string openai_key = "sk-proj-" + std::string(156, 'A');
  const std::string pinecone_key = "2f5b1c9e-8d4a-4e7b-9c3f-6a1d0e2b7c84";
  const std::string body = R"({"OpenAIApiKey":")" + openai_key + R"(","PineconeApiKey":")" + pinecone_key +
                           R"(","PineconeEnvironment":"us-west1-gcp-free","PineconeIndex":"my-notes",)"
                           R"("PineconeProjectName":"a1b2c3d","TopK":10,"Uid":"Xk3vQ9bR2mT7yL1pW8sN4cD6fH5j"})";
  const std::optional<User> fast = json::read_through_own_parser<User>(body);
  ASSERT_TRUE(fast.has_value()) << "our own parser gave up";
  EXPECT_EQ(fields(*fast), fields(User{openai_key, pinecone_key, "us-west1-gcp-free", "my-notes", "a1b2c3d", 10,
                                       "Xk3vQ9bR2mT7yL1pW8sN4cD6fH5j"}));
}

// In the array form the first value goes to OpenAIApiKey and the seventh to Uid. This puts every
// JSON escape into one field and a raw UTF-8 value into another.
TEST(ReadUserTest, KeepsEveryByteOfATextField) {
  Result<User> user = read_user(
      R"(["a\"b\\c\/d\b\f\n\r\t\u0000\u00e9\ud83d\ude00", "", "", "", "", 1, "caf)"
      "\xC3\xA9\"]");
  ASSERT_TRUE(user.ok()) << user.error().description;
  EXPECT_EQ(user.value().OpenAIApiKey, "a\"b\\c/d\b\f\n\r\t\0\xC3\xA9\xF0\x9F\x98\x80"sv);
  // Raw UTF-8 bytes in a string are passed through unchanged.
  EXPECT_EQ(user.value().Uid, "caf\xC3\xA9");
}

// Every way a reply fails to be a User, with the whole message. No message
// may hold a value from the body: the keys in these bodies all hold "live".
TEST(ReadUserTest, Failures) {
  struct Case {
    std::string_view body;
    const char* message;
  };
  const Case cases[] = {
      // Not JSON at all.
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \r\n", "EOF while parsing a value at line 2 column 0"},
      {"<html><body>502 Bad Gateway</body></html>", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF" USER_BODY, "expected value at line 1 column 1"},
      {"Unauthorized", "expected value at line 1 column 1"},
      {R"({"OpenAIApiKey":"sk-live-1")", "EOF while parsing an object at line 1 column 27"},
      {R"({"OpenAIApiKey" "sk-live-1"})", "expected `:` at line 1 column 17"},
      {R"({"OpenAIApiKey":sk-live-1})", "expected value at line 1 column 17"},
      {"{\n  \"OpenAIApiKey\": \"sk-live-1\",\n  \"PineconeApiKey\": nul}",
       "expected ident at line 3 column 24"},
      {R"({"OpenAIApiKey":"sk-live-1)", "EOF while parsing a string at line 1 column 26"},
      {"{\"OpenAIApiKey\":\"sk-live\n-1\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"OpenAIApiKey":"sk-\live-1"})", "invalid escape at line 1 column 22"},
      {"{\"OpenAIApiKey\":\"sk-live-\xFF\"}", "invalid unicode code point at line 1 column 27"},
      // Anything after the value but white space.
      {USER_BODY "{}", "trailing characters at line 1 column 164"},
      {USER_BODY "\n\n x", "trailing characters at line 3 column 2"},
      {USER_BODY "\0"sv, "trailing characters at line 1 column 164"},
      // A value that is neither object nor array.
      {R"("sk-live-1")", "invalid type: string, expected struct User at line 1 column 11"},
      {"42", "invalid type: integer `42`, expected struct User at line 1 column 2"},
      {"-7", "invalid type: integer `-7`, expected struct User at line 1 column 2"},
      {"2.5", "invalid type: floating point `2.5`, expected struct User at line 1 column 3"},
      {"false", "invalid type: boolean `false`, expected struct User at line 1 column 5"},
      {"null", "invalid type: null, expected struct User at line 1 column 4"},
      {" null ", "invalid type: null, expected struct User at line 1 column 5"},
      // A missing field: the first in declaration order.
      {"{}", "missing field `OpenAIApiKey` at line 1 column 2"},
      {R"({"error":{"code":401,"message":"Unauthorized"}})",
       "missing field `OpenAIApiKey` at line 1 column 47"},
      {R"({"Uid":"u-3","TopK":5})", "missing field `OpenAIApiKey` at line 1 column 22"},
      {R"({"OpenAIApiKey":"sk-live-1","PineconeApiKey":"pc-2","PineconeEnvironment":"us-east1-gcp",)"
       R"("PineconeIndex":"notes","PineconeProjectName":"proj","topK":5,"Uid":"u-3"})",
       "missing field `TopK` at line 1 column 163"},
      {R"({"OpenAIApiKey":"sk-live-1","PineconeApiKey":"pc-2","PineconeEnvironment":"us-east1-gcp",)"
       R"("PineconeIndex":"notes","PineconeProjectName":"proj","TopK":5})",
       "missing field `Uid` at line 1 column 151"},
      // A field twice: a failure at once, before its second value is read.
      {USER_BODY_BUT_LAST R"(,"Uid":"u-3"})", "duplicate field `Uid` at line 1 column 168"},
      {R"({"Uid":"u-3","Uid":!!!)", "duplicate field `Uid` at line 1 column 18"},
      {R"({"Uid":"u-3","Uid" :"u-3"})", "duplicate field `Uid` at line 1 column 19"},
      // Arrays of another length.
      {R"(["sk-live-1","pc-2","us-east1-gcp","notes","proj",5])",
       "invalid length 6, expected struct User with 7 elements at line 1 column 52"},
      {"[]", "invalid length 0, expected struct User with 7 elements at line 1 column 2"},
      {R"(["sk-live-1","pc-2","us-east1-gcp","notes","proj",5,])", "trailing comma at line 1 column 53"},
      {R"(["sk-live-1","pc-2","us-east1-gcp","notes","proj",5,"u-3","extra"])",
       "trailing characters at line 1 column 59"},
      {R"(["sk-live-1","pc-2","us-east1-gcp","notes","proj",5,"u-3",])",
       "trailing comma at line 1 column 59"},
      {R"(["sk-live-1","pc-2","us-east1-gcp","notes","proj",5,"u-3" 8])",
       "trailing characters at line 1 column 59"},
      {R"(["sk-live-1","pc-2","us-east1-gcp","notes","proj",5,"u-3","never closed)",
       "trailing characters at line 1 column 59"},
      {R"(["sk-live-1","pc-2","us-east1-gcp","notes","proj",5,"u-3")",
       "EOF while parsing a list at line 1 column 57"},
      // A text field holding another kind of value.
      {R"({"OpenAIApiKey":null})", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"PineconeApiKey":12})", "invalid type: integer `12`, expected a string at line 1 column 20"},
      {R"({"PineconeEnvironment":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 27"},
      {R"({"PineconeIndex":{"name":"notes"}})", "invalid type: map, expected a string at line 1 column 17"},
      {R"({"PineconeProjectName":["proj"]})",
       "invalid type: sequence, expected a string at line 1 column 23"},
      {R"({"Uid":1.0})", "invalid type: floating point `1.0`, expected a string at line 1 column 10"},
      {R"({"Uid":-3})", "invalid type: integer `-3`, expected a string at line 1 column 9"},
      {R"({"OpenAIApiKey":"sk-live-1","PineconeApiKey":"pc-2","PineconeEnvironment":"us-east1-gcp",)"
       R"("PineconeIndex":"notes","PineconeProjectName":"proj","TopK":5,"Uid":null})",
       "invalid type: null, expected a string at line 1 column 161"},
      {R"([null,"pc-2","us-east1-gcp","notes","proj",5,"u-3"])",
       "invalid type: null, expected a string at line 1 column 5"},
      // TopK out of range.
      {R"({"TopK":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {R"({"TopK":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {R"({"TopK":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected u32 at line 1 column 28"},
      {R"({"TopK":-9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected u32 at line 1 column 28"},
      // TopK of the wrong kind.
      {R"({"TopK":10.0})", "invalid type: floating point `10.0`, expected u32 at line 1 column 12"},
      {R"({"TopK":1e1})", "invalid type: floating point `10.0`, expected u32 at line 1 column 11"},
      {R"({"TopK":1E+2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 12"},
      {R"({"TopK":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 10"},
      {R"({"TopK":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 11"},
      {R"({"TopK":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 28"},
      {R"({"TopK":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected u32 at line 1 column 28"},
      {R"({"TopK":"5"})", "invalid type: string, expected u32 at line 1 column 11"},
      {R"({"TopK":"sk-live-1"})", "invalid type: string, expected u32 at line 1 column 19"},
      {R"({"TopK":null})", "invalid type: null, expected u32 at line 1 column 12"},
      {R"({"TopK":true})", "invalid type: boolean `true`, expected u32 at line 1 column 12"},
      {R"({"TopK":[5]})", "invalid type: sequence, expected u32 at line 1 column 8"},
      {R"({"TopK":{}})", "invalid type: map, expected u32 at line 1 column 8"},
      {R"({"TopK":05})", "invalid number at line 1 column 10"},
      {R"({"TopK":1e400})", "number out of range at line 1 column 13"},
      // The first failure wins over a syntax error further on.
      {R"({"OpenAIApiKey":{"broken":)", "invalid type: map, expected a string at line 1 column 16"},
      {R"({"TopK":"5",,,)", "invalid type: string, expected u32 at line 1 column 11"},
      // A member passed over must still be well-formed.
      {R"({"extra":[1,,2],"OpenAIApiKey":"sk-live-1"})", "expected value at line 1 column 13"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the control and non-UTF-8 bytes in these bodies so that the trace
    // stays readable.
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    Result<User> user = read_user(c.body);
    // ASSERT, so error() is only read on a failed Result.
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error().description, c.message);
    // Checks the rule in the comment above against every message, whatever the table expects.
    EXPECT_EQ(user.error().description.find("live"), std::string::npos);
  }
}

TEST(WriteGetUserRequestTest, WritesTheTokenEscaped) {
  struct Case {
    std::string_view token;
    const char* body;
  };
  const Case cases[] = {
      {"qb_7f3a", R"({"uid":"qb_7f3a"})"},
      {"", R"({"uid":""})"},
      {"a\"b\\c\x01" "d\te", R"({"uid":"a\"b\\c\u0001d\te"})"},
      {"\0\x1f\x7f"sv, R"({"uid":"\u0000\u001f)" "\x7f\"}"},
      {"caf\xC3\xA9/", "{\"uid\":\"caf\xC3\xA9/\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.token)));
    EXPECT_EQ(write_get_user_request(GetUserRequest{std::string(c.token)}), c.body);
  }
}

// Binary mode, so the bytes reach read_user exactly as stored, with no line-end translation.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The conformance cases: an invalid text is always refused; a valid one is
// never refused for its syntax (none of them is a User).
TEST(ReadUserTest, ConformanceCases) {
  // Message prefixes that mean the text parsed as JSON but was not a User. A syntax error matches
  // none of them.
  static constexpr std::string_view kNotAUser[] = {
      "invalid type: ", "invalid value: ", "missing field `", "duplicate field `", "invalid length ",
  };
  std::size_t valid = 0;
  std::size_t invalid = 0;
  // The folder comes from the build. Names starting "n_" are invalid texts and names starting "y_"
  // are valid ones. Files with any other prefix are counted by neither branch and go unchecked.
  for (const auto& entry : std::filesystem::directory_iterator(SHEAFLINE_JSON_TEST_SUITE_DIR)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    Result<User> user = read_user(read_file(entry.path()));
    if (name.starts_with("n_")) {
      ++invalid;
      // EXPECT, not ASSERT, so one wrongly accepted file does not hide the rest.
      EXPECT_FALSE(user.ok());
    } else if (name.starts_with("y_")) {
      ++valid;
      // Every valid file must still fail, because none of them holds a User.
      ASSERT_FALSE(user.ok());
      const std::string& message = user.error().description;
      bool semantic = false;
      // Ors the prefix checks together, so the message passes if it starts with any one of them.
      for (std::string_view prefix : kNotAUser) semantic = semantic || message.starts_with(prefix);
      EXPECT_TRUE(semantic) << message;
    }
  }
  EXPECT_GT(valid, 0u);  // the folder was found
  // Guards against a folder that holds no invalid cases, in which case the n_ branch would have
  // checked nothing.
  EXPECT_GT(invalid, 0u);
}

}  // namespace
}  // namespace sheafline
