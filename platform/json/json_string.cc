#include "platform/json/json_string.h"

#include "platform/text/text.h"

namespace qv::json {

// A JSON string with the usual escapes; "<", ">", "&", U+2028 and U+2029 escaped too so the
// text is safe inside HTML and JavaScript, and every byte that is not valid UTF-8 replaced by
// U+FFFD so the document stays valid JSON.
void AppendString(std::string& out, std::string_view s) {
  const auto plain = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;

    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = text::ValidSequenceLength(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:  // other control characters, "<", ">" and "&"
        out += "\\u00";
        out.push_back(text::HexDigit(c >> 4));
        out.push_back(text::HexDigit(c));
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace qv::json
