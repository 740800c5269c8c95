/*
 * Converts between bytes and hex digits, decodes UTF-8 and trims or splits text at white space.
 * The Unicode functions walk by the size DecodeRune returns, which is at least 1, so they move
 * forward even over bad bytes. Results of trimming and splitting are views into the caller's text,
 * which must outlive them.
 */
#include "platform/text/text.h"

namespace qv::text {

char HexDigit(unsigned nibble) { return "0123456789abcdef"[nibble & 0x0f]; }

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  out.reserve(out.size() + 2 * bytes.size());
  for (uint8_t b : bytes) {
    out += HexDigit(b >> 4);
    // HexDigit masks the high bits away, so 0xa7 gives 'a' and then '7'.
    out += HexDigit(b);
  }
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  AppendHex(out, bytes);
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool DecodeHex(std::string_view hex, std::span<uint8_t> out) {
  if (hex.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

Rune DecodeRune(std::string_view s) {
  constexpr Rune kBad{kReplacementChar, 1};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // Lead bytes 0xc0 and 0xc1 are left out because they could only start overlong forms. For c3 a9
  // the result is 3 << 6 | 0x29, which is U+00E9.
  if (c >= 0xc2 && c <= 0xdf) {
    if (!cont(1)) return kBad;
    return {static_cast<char32_t>(((c & 0x1f) << 6) | (b(1) & 0x3f)), 2};
  }
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return kBad;
    char32_t r = ((c & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    // Catches overlong forms such as e0 80 80, which decodes to 0, and the surrogates.
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return kBad;
    return {r, 3};
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kBad;
    char32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    // f4 90 80 80 has a permitted lead byte but gives 0x110000, so it is refused here.
    if (r < 0x10000 || r > 0x10ffff) return kBad;
    return {r, 4};
  }
  return kBad;
}

Rune DecodeLastRune(std::string_view s) {
  size_t end = s.size();
  size_t start = end - 1;
  // A sequence has at most four bytes, so the search for its lead byte looks no further back.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
  Rune r = DecodeRune(s.substr(start));
  // In c3 a9 80 the search reaches c3, whose sequence takes 2 of the 3 bytes, so the last byte is
  // a bad one by itself.
  if (start + r.size != end) return {kReplacementChar, 1};
  return r;
}

size_t ValidSequenceLength(std::string_view s, size_t i) {
  Rune r = DecodeRune(s.substr(i));
  // A literal U+FFFD is three bytes long; the one of a bad byte is one.
  return r.value == kReplacementChar && r.size == 1 ? 0 : r.size;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // A bad byte decodes to U+FFFD, which isn't white space, so trimming stops there and keeps it.
    if (!IsSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    Rune r = DecodeLastRune(s);
    if (!IsSpace(r.value)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  // npos means that no field is open.
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    Rune r = DecodeRune(s.substr(i));
    if (IsSpace(r.value)) {
      if (start != std::string_view::npos) fields.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) fields.push_back(s.substr(start));
  return fields;
}

std::string_view TrimAsciiSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  // Text of white space alone ends here, since the subtraction below needs a character to keep.
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace qv::text
