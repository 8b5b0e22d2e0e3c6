#ifndef SHEAFLINE_JSON_REFUSED_TOKENS_H_
#define SHEAFLINE_JSON_REFUSED_TOKENS_H_

// Valid JSON that nlohmann's parser refuses, though a value that the reader
// passes over may hold it: a number beyond the range of a double, and a \u
// escape of a surrogate without its partner. The reader parses a copy of the
// body in which each such token is overwritten by a harmless one of the same
// length, so that every byte offset stays, and decides for each whether it
// is passed over or refused.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sheafline::json {

struct PatchedBody {
  std::string text;                 // the copy; empty when nothing was patched
  std::vector<std::size_t> tokens;  // the first byte of each patched token, ascending
};

// Scans `body` the way nlohmann's lexer would meet its tokens, up to the
// first malformed one or the first nesting deeper than kMaxDepth (the
// reading stops there, so nothing after it matters).
// A number becomes a zero of its length, its sign and its form ("-0e000",
// "0.000..."), so that it meets its neighbours as the number did; an escape
// becomes "\ufffd" (its string is the token).
PatchedBody patch_refused_tokens(std::string_view body);

}  // namespace sheafline::json

#endif  // SHEAFLINE_JSON_REFUSED_TOKENS_H_
