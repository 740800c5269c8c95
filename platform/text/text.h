// Text helpers shared by every layer: hexadecimal digits, a UTF-8 decoder that rejects what is
// not UTF-8 (overlong forms, surrogates, values above U+10FFFF, cut sequences), Unicode and
// ASCII white space, and the walk of the escapers. Stateless and thread-safe; no dependencies
// beyond the C++ library, so the PAM module can carry it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::text {

// ---- hexadecimal ----------------------------------------------------------------------------

// The lower-case digit of the low four bits of `nibble`.
char HexDigit(unsigned nibble);
// Appends two lower-case hex digits a byte, high digit first.
void AppendHex(std::string& out, std::span<const uint8_t> bytes);
std::string Hex(std::span<const uint8_t> bytes);
// The value of one hex digit of either case, -1 for any other character.
int HexValue(char c);
// Fills `out` from exactly 2 * out.size() hex digits of either case; false (and `out` partly
// written) for any other text.
bool DecodeHex(std::string_view hex, std::span<uint8_t> out);

// ---- UTF-8 ----------------------------------------------------------------------------------

inline constexpr char32_t kReplacementChar = 0xfffd;

struct Rune {
  char32_t value;
  size_t size;  // bytes taken, at least 1
};

// The sequence at the start of `s` (not empty). Bytes that are not valid UTF-8 give U+FFFD of
// size 1, so walking by `size` resynchronises on the next byte.
Rune DecodeRune(std::string_view s);
// The last sequence of `s` (not empty), split the way a forward walk would have split the tail;
// `size` counts its bytes from the end.
Rune DecodeLastRune(std::string_view s);
// Length of the valid sequence at s[i], 0 when the bytes there are not one.
size_t ValidSequenceLength(std::string_view s, size_t i);

// ---- white space ----------------------------------------------------------------------------

// Unicode white space (the White_Space property).
bool IsSpace(char32_t r);
// Removes Unicode white space (as UTF-8) from both ends.
std::string_view TrimSpace(std::string_view s);
// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string_view> SplitFields(std::string_view s);
// Removes the ASCII white space " \t\n\r\v\f" from both ends.
std::string_view TrimAsciiSpace(std::string_view s);

// ---- escaping -------------------------------------------------------------------------------

// The letters of backslash escapes by ASCII byte, from pairs of byte and letter (a newline
// and 'n', a tab and 't', ...); 0 for every other byte.
constexpr std::array<char, 128> EscapeLetters(std::string_view pairs) {
  std::array<char, 128> letters{};
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    letters[static_cast<unsigned char>(pairs[i]) & 0x7f] = pairs[i + 1];
  }
  return letters;
}

// Appends `s` escaped the way `Style` says, the one walk of every escaper (JSON strings, quoted
// log values). Runs of the bytes `Style::kPlain` marks are copied whole (its marks from 0x80 up
// must be clear); an ASCII byte with a letter in `Style::kLetters` becomes a backslash and that
// letter, every other ASCII byte goes to `Style::Byte(out, c)`; a valid UTF-8 sequence of two
// bytes or more goes to `Style::Sequence(out, seq)`, and a byte from 0x80 up that starts none to
// `Style::Invalid(out, c)`. A template, so that each escaper's rules are compiled into its walk.
template <class Style>
void AppendEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t run = i;
    while (run < s.size() && Style::kPlain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (const char letter = Style::kLetters[c]; letter != 0) {
        const char esc[2] = {'\\', letter};
        out.append(esc, 2);
      } else {
        Style::Byte(out, c);
      }
      ++i;
    } else if (const size_t n = ValidSequenceLength(s, i); n > 0) {
      Style::Sequence(out, s.substr(i, n));
      i += n;
    } else {
      Style::Invalid(out, c);
      ++i;
    }
  }
}

}  // namespace qv::text
