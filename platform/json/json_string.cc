#include "platform/json/json_string.h"

#include <array>

#include "platform/text/text.h"

namespace qv::json {
namespace {

struct JsonEscapes {
  // Printable ASCII and DEL, but for the quote, the backslash and the HTML specials.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c)
      t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
  }();
  static constexpr std::array<char, 128> kLetters = text::EscapeLetters("\"\"\\\\\bb\ff\nn\rr\tt");

  // Other control characters, "<", ">" and "&".
  static void Byte(std::string& out, unsigned char c) {
    const char esc[6] = {'\\', 'u', '0', '0', text::HexDigit(c >> 4), text::HexDigit(c)};
    out.append(esc, 6);
  }
  // U+2028 and U+2029 end lines in JavaScript.
  static void Sequence(std::string& out, std::string_view seq) {
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
  }
  static void Invalid(std::string& out, unsigned char) { out += "\\ufffd"; }
};

}  // namespace

// A JSON string with the usual escapes; "<", ">", "&", U+2028 and U+2029 escaped too so the
// text is safe inside HTML and JavaScript, and every byte that is not valid UTF-8 replaced by
// U+FFFD so the document stays valid JSON.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  text::AppendEscaped<JsonEscapes>(out, s);
  out.push_back('"');
}

}  // namespace qv::json
