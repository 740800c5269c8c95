// MessagePack: the writers of the exact byte forms stored layouts fix, and a bounds-checked
// cursor that reads values out of untrusted bytes without copying or recursing. Layouts decide
// their own rules (which keys they know, whether bytes may follow); this layer only reads and
// writes values. Stateless functions are thread-safe; a Reader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "platform/error/result.h"

namespace qv::msgpack {

// ---- writing ------------------------------------------------------------------------------

// Appends `v` in its shortest signed form: fixint, negative fixint, then int 8/16/32/64. The
// unsigned forms are never written, so 128 takes int 16.
void AppendInt(std::string& b, int64_t v);
// Appends `s` as a string in its shortest form (fixstr, str 8, str 16, str 32).
void AppendStr(std::string& b, std::string_view s);
// Appends the header of a map of `n` entries or an array of `n` values in the shortest form.
// `n` must fit 32 bits.
void AppendMapHeader(std::string& b, size_t n);
void AppendArrayHeader(std::string& b, size_t n);

// ---- reading ------------------------------------------------------------------------------

// The `width`-byte (1, 2, 4 or 8) big-endian number at `at`; the caller has checked the bounds.
inline uint64_t BigEndian(const void* at, size_t width) {
  switch (width) {
    case 1:
      return *static_cast<const uint8_t*>(at);
    case 2: {
      uint16_t v;
      std::memcpy(&v, at, 2);
      return __builtin_bswap16(v);
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, at, 4);
      return __builtin_bswap32(v);
    }
    default: {
      uint64_t v;
      std::memcpy(&v, at, 8);
      return __builtin_bswap64(v);
    }
  }
}

// The family a value belongs to, told by its first byte.
enum class Kind { kInt, kUint, kNil, kBool, kFloat, kStr, kBin, kExt, kArray, kMap, kInvalid };
Kind KindOf(uint8_t first);
// "int", "uint", "nil", "bool", "float", "str", "bin", "ext", "array", "map" or "invalid".
std::string_view KindName(Kind k);

// The texts of the errors a Reader returns, for layouts that check the same things.
[[gnu::cold]] Error ShortError();  // "unexpected end of data"
// "map expected, found array"; for the unused byte 0xc1 the InvalidError.
[[gnu::cold]] Error TypeError(std::string_view want, uint8_t got);
[[gnu::cold]] Error InvalidError(uint8_t got);  // "invalid type byte 0xc1"

// A cursor over encoded bytes. Every read checks the bytes left before it looks at them, and a
// container header fails at once when the values it announces cannot fit the bytes that are
// left (each value takes at least one byte), so a count from the input never sizes anything
// the input cannot fill. After an error the cursor's position is unspecified. The common reads
// are inline, as some layouts are read on every request.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}

  // The bytes not read yet.
  std::string_view rest() const { return b_.substr(pos_); }

  // The kind of the next value, without reading it.
  Result<Kind> Next() const {
    if (pos_ >= b_.size()) return Fail(ShortError());
    return KindOf(At(pos_));
  }

  // A map header of any form; the number of entries.
  Result<uint32_t> MapHeader() { return Header(0x80, 0xde, "map", 2); }
  // An array header of any form; the number of values.
  Result<uint32_t> ArrayHeader() { return Header(0x90, 0xdc, "array", 1); }

  // A string of any form.
  Result<std::string_view> Str() {
    if (pos_ >= b_.size()) return Fail(ShortError());
    const uint8_t c = At(pos_);
    if ((c & 0xe0) == 0xa0) return Payload(1, c & 0x1fu);
    if (c >= 0xd9 && c <= 0xdb) return SizedPayload(size_t{1} << (c - 0xd9));
    return Fail(TypeError("str", c));
  }

  // A string or a binary value; layouts whose keys may be either read them so.
  Result<std::string_view> StrOrBin() {
    if (pos_ < b_.size()) {
      const uint8_t c = At(pos_);
      if (c >= 0xc4 && c <= 0xc6) return SizedPayload(size_t{1} << (c - 0xc4));
    }
    return Str();
  }

  // An integer of any form, signed or unsigned, whose value fits a signed 64-bit integer.
  Result<int64_t> Int() {
    if (pos_ >= b_.size()) return Fail(ShortError());
    const uint8_t c = At(pos_);
    if (c <= 0x7f || c >= 0xe0) {
      ++pos_;
      return int64_t{static_cast<int8_t>(c)};
    }
    // 0xcc..0xcf are unsigned, 0xd0..0xd3 signed, of 1, 2, 4 and 8 bytes.
    if (c < 0xcc || c > 0xd3) return Fail(TypeError("int", c));
    const size_t width = size_t{1} << ((c - 0xcc) & 3);
    if (b_.size() - pos_ - 1 < width) return Fail(ShortError());
    const uint64_t v = BigEndian(pos_ + 1, width);
    pos_ += 1 + width;
    if (c >= 0xd0) {
      const unsigned shift = static_cast<unsigned>(64 - 8 * width);  // sign-extend
      return static_cast<int64_t>(v << shift) >> shift;
    }
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(OverflowError(v));
    }
    return static_cast<int64_t>(v);
  }

  // Skips one value of any kind, nested containers included, without recursion.
  Status Skip();

 private:
  [[gnu::cold]] static Error OverflowError(uint64_t v);

  uint8_t At(size_t i) const { return static_cast<uint8_t>(b_[i]); }

  // The `width`-byte big-endian number at `i`; the caller has checked the bounds.
  uint64_t BigEndian(size_t i, size_t width) const {
    return msgpack::BigEndian(b_.data() + i, width);
  }

  // The header of a map or array: its fix form begins at `fix` and holds up to 15 items, its
  // 16-bit form is `wide` and its 32-bit form `wide` + 1. Each item is `values` values.
  Result<uint32_t> Header(uint8_t fix, uint8_t wide, std::string_view want, uint64_t values) {
    if (pos_ >= b_.size()) return Fail(ShortError());
    const uint8_t c = At(pos_);
    uint64_t n;
    if ((c & 0xf0) == fix) {
      n = c & 0x0fu;
      pos_ += 1;
    } else if (c == wide || c == wide + 1) {
      const size_t width = c == wide ? 2 : 4;
      if (b_.size() - pos_ - 1 < width) return Fail(ShortError());
      n = BigEndian(pos_ + 1, width);
      pos_ += 1 + width;
    } else {
      return Fail(TypeError(want, c));
    }
    if (values * n > b_.size() - pos_) return Fail(ShortError());
    return static_cast<uint32_t>(n);
  }

  // The `n` bytes after a header of `head` bytes at the cursor.
  Result<std::string_view> Payload(size_t head, size_t n) {
    if (b_.size() - pos_ - head < n) return Fail(ShortError());
    std::string_view s = b_.substr(pos_ + head, n);
    pos_ += head + n;
    return s;
  }

  // The bytes after a type byte and a `width`-byte length at the cursor.
  Result<std::string_view> SizedPayload(size_t width) {
    if (b_.size() - pos_ - 1 < width) return Fail(ShortError());
    return Payload(1 + width, BigEndian(pos_ + 1, width));
  }

  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace qv::msgpack
