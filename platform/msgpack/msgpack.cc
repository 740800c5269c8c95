#include "platform/msgpack/msgpack.h"

#include <iterator>

namespace qv::msgpack {
namespace {

// Appends the type byte and `v` as `bytes` big-endian bytes in one append.
void PutTyped(std::string& b, uint8_t type, uint64_t v, size_t bytes) {
  char out[9];
  out[0] = static_cast<char>(type);
  for (size_t i = 0; i < bytes; ++i) out[bytes - i] = static_cast<char>((v >> (8 * i)) & 0xff);
  b.append(out, 1 + bytes);
}

// A header whose fix form is `fix` plus n (up to 15), then `wide` with 2 bytes, `wide` + 1 with 4.
void AppendHeader(std::string& b, uint8_t fix, uint8_t wide, size_t n) {
  if (n <= 15) {
    b.push_back(static_cast<char>(fix | n));
  } else if (n <= 0xffff) {
    PutTyped(b, wide, n, 2);
  } else {
    PutTyped(b, wide + 1, n, 4);
  }
}

// How the forms 0xc0..0xdf go on after their type byte: a length or count of `width` bytes,
// then `fixed` more bytes and, for a length, that many; a count counts items of `values`
// values each.
struct Form {
  Kind kind;
  uint8_t width;
  uint8_t fixed;
  uint8_t values;
};
constexpr Form kForms[32] = {
    {Kind::kNil, 0, 0, 0},      // 0xc0 nil
    {Kind::kInvalid, 0, 0, 0},  // 0xc1 never used
    {Kind::kBool, 0, 0, 0},     // 0xc2 false
    {Kind::kBool, 0, 0, 0},     // 0xc3 true
    {Kind::kBin, 1, 0, 0},      // 0xc4 bin 8
    {Kind::kBin, 2, 0, 0},      // 0xc5 bin 16
    {Kind::kBin, 4, 0, 0},      // 0xc6 bin 32
    {Kind::kExt, 1, 1, 0},      // 0xc7 ext 8: length, type, data
    {Kind::kExt, 2, 1, 0},      // 0xc8 ext 16
    {Kind::kExt, 4, 1, 0},      // 0xc9 ext 32
    {Kind::kFloat, 0, 4, 0},    // 0xca float 32
    {Kind::kFloat, 0, 8, 0},    // 0xcb float 64
    {Kind::kUint, 0, 1, 0},     // 0xcc uint 8
    {Kind::kUint, 0, 2, 0},     // 0xcd uint 16
    {Kind::kUint, 0, 4, 0},     // 0xce uint 32
    {Kind::kUint, 0, 8, 0},     // 0xcf uint 64
    {Kind::kInt, 0, 1, 0},      // 0xd0 int 8
    {Kind::kInt, 0, 2, 0},      // 0xd1 int 16
    {Kind::kInt, 0, 4, 0},      // 0xd2 int 32
    {Kind::kInt, 0, 8, 0},      // 0xd3 int 64
    {Kind::kExt, 0, 2, 0},      // 0xd4 fixext 1: type, data
    {Kind::kExt, 0, 3, 0},      // 0xd5 fixext 2
    {Kind::kExt, 0, 5, 0},      // 0xd6 fixext 4
    {Kind::kExt, 0, 9, 0},      // 0xd7 fixext 8
    {Kind::kExt, 0, 17, 0},     // 0xd8 fixext 16
    {Kind::kStr, 1, 0, 0},      // 0xd9 str 8
    {Kind::kStr, 2, 0, 0},      // 0xda str 16
    {Kind::kStr, 4, 0, 0},      // 0xdb str 32
    {Kind::kArray, 2, 0, 1},    // 0xdc array 16
    {Kind::kArray, 4, 0, 1},    // 0xdd array 32
    {Kind::kMap, 2, 0, 2},      // 0xde map 16
    {Kind::kMap, 4, 0, 2},      // 0xdf map 32
};

}  // namespace

void AppendInt(std::string& b, int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  if (v >= -32 && v <= 127) {
    b.push_back(static_cast<char>(u));
  } else if (v >= std::numeric_limits<int8_t>::min() && v <= std::numeric_limits<int8_t>::max()) {
    PutTyped(b, 0xd0, u, 1);
  } else if (v >= std::numeric_limits<int16_t>::min() && v <= std::numeric_limits<int16_t>::max()) {
    PutTyped(b, 0xd1, u, 2);
  } else if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    PutTyped(b, 0xd2, u, 4);
  } else {
    PutTyped(b, 0xd3, u, 8);
  }
}

void AppendStr(std::string& b, std::string_view s) {
  const size_t n = s.size();
  if (n <= 31) {
    b.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xff) {
    PutTyped(b, 0xd9, n, 1);
  } else if (n <= 0xffff) {
    PutTyped(b, 0xda, n, 2);
  } else {
    PutTyped(b, 0xdb, n, 4);
  }
  b.append(s);
}

void AppendMapHeader(std::string& b, size_t n) { AppendHeader(b, 0x80, 0xde, n); }
void AppendArrayHeader(std::string& b, size_t n) { AppendHeader(b, 0x90, 0xdc, n); }

Kind KindOf(uint8_t c) {
  if (c <= 0x7f || c >= 0xe0) return Kind::kInt;
  if (c <= 0x8f) return Kind::kMap;
  if (c <= 0x9f) return Kind::kArray;
  if (c <= 0xbf) return Kind::kStr;
  return kForms[c - 0xc0].kind;
}

std::string_view KindName(Kind k) {
  static constexpr std::string_view kNames[] = {"int", "uint", "nil",   "bool", "float",  "str",
                                                "bin", "ext",  "array", "map",  "invalid"};
  static_assert(std::size(kNames) == static_cast<size_t>(Kind::kInvalid) + 1);
  return kNames[static_cast<size_t>(k)];
}

Error ShortError() { return Errorf("unexpected end of data"); }

Error TypeError(std::string_view want, uint8_t got) {
  if (KindOf(got) == Kind::kInvalid) return InvalidError(got);
  return Errorf("{} expected, found {}", want, KindName(KindOf(got)));
}

Error InvalidError(uint8_t got) { return Errorf("invalid type byte 0x{:02x}", got); }

Error Reader::HeaderError(uint8_t fix, uint8_t wide, std::string_view want) const {
  if (p_ != end_) {
    const uint8_t c = *p_;
    if ((c & 0xf0) != fix && c != wide && c != wide + 1) return TypeError(want, c);
  }
  return ShortError();  // the input ends in the header, or before the items it announces
}

Error Reader::StrError() const {
  if (p_ != end_ && KindOf(*p_) != Kind::kStr) return TypeError("str", *p_);
  return ShortError();
}

Result<int64_t> Reader::UnsignedInt() {
  if (p_ == end_) return Fail(ShortError());
  const uint8_t c = *p_;
  if (c >= 0xd0 && c <= 0xd3) return Fail(ShortError());  // a signed form that ends early
  if (c < 0xcc || c > 0xcf) return Fail(TypeError("int", c));
  const size_t width = size_t{1} << (c - 0xcc);
  if (Left() - 1 < width) return Fail(ShortError());
  const uint64_t v = BigEndian(p_ + 1, width);
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fail(Errorf("integer overflow: {} does not fit a signed 64-bit integer", v));
  }
  p_ += 1 + width;
  return static_cast<int64_t>(v);
}

Status Reader::Skip() {
  uint64_t pending = 1;  // values still to skip
  while (pending > 0) {
    // Every pending value takes at least one byte: stop early on counts that cannot be met.
    if (pending > Left()) return Fail(ShortError());
    --pending;
    const uint8_t c = *p_++;
    if (c <= 0x7f || c >= 0xe0) continue;
    if (c <= 0x8f) {
      pending += 2 * uint64_t{c & 0x0fu};
      continue;
    }
    if (c <= 0x9f) {
      pending += c & 0x0fu;
      continue;
    }
    const Form f =
        c <= 0xbf ? Form{Kind::kStr, 0, static_cast<uint8_t>(c & 0x1f), 0} : kForms[c - 0xc0];
    if (f.kind == Kind::kInvalid) return Fail(InvalidError(c));
    if (Left() < f.width) return Fail(ShortError());
    const uint64_t n = f.width > 0 ? BigEndian(p_, f.width) : 0;
    p_ += f.width;
    if (f.values > 0) {
      pending += f.values * n;
      continue;
    }
    if (f.fixed + n > Left()) return Fail(ShortError());
    p_ += f.fixed + n;
  }
  return Ok();
}

}  // namespace qv::msgpack
