/*
 * Runs AppendString over a table of inputs and compares each result byte for byte, quotes
 * included, with the expected JSON text.
 */
#include "platform/json/json_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::json {
namespace {

using namespace std::string_literals;

TEST(JSONString, Escapes) {
  struct Case {
    std::string in, want;
  };
  // The NUL is joined to a std::string because a plain literal would end at it; "b" is a separate
  // literal because \xFF would take it in as another hex digit.
  for (const Case& c : std::vector<Case>{
           {"plain text", R"("plain text")"},
           {"\"\\/", R"("\"\\/")"},
           {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
           {"\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
           {"<a>&", R"("\u003ca\u003e\u0026")"},
           {"\x7f", "\"\x7f\""},
           {"r\xC3\xB6ot \xF0\x9F\x98\x80", "\"r\xC3\xB6ot \xF0\x9F\x98\x80\""},
           {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
           {"a\xFF"
            "b",
            R"("a\ufffdb")"},
           {"\xC3", R"("\ufffd")"},
           {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
           {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
           {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
       }) {
    // Fresh for each case, since AppendString adds to what the string already holds.
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace qv::json
