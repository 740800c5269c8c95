// MessagePack: the writers of the exact byte forms stored layouts fix, and bounds-checked
// cursors that read values out of untrusted bytes without copying or recursing: Reader for
// every form, StrictReader for the forms the writers write, without building errors. Layouts decide
// their own rules (which keys they know, whether bytes may follow); this layer only reads and
// writes values. Stateless functions are thread-safe; a cursor belongs to one thread.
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
[[gnu::always_inline]] inline uint64_t BigEndian(const void* at, size_t width) {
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

// A cursor that reads only the forms the writers above may have written (signed integers,
// strings, map and array headers), for the hot path of a layout whose values are in those
// forms: a read returns false, builds no error and leaves the cursor where it was when the next
// value is in any other form or ends early. The bounds are checked as Reader checks them (a
// header whose items cannot fit the bytes left is refused), and Reader reads every value this
// reader accepts through it, so a layout that falls back to Reader on false reads the same
// values either way. The reads are forced inline: a store walk reads every value of every record
// through them, and a call per value costs as much as the read. Belongs to one thread.
class StrictReader {
 public:
  explicit StrictReader(std::string_view b)
      : p_(reinterpret_cast<const uint8_t*>(b.data())), end_(p_ + b.size()) {}

  // The bytes not read yet.
  std::string_view rest() const { return {reinterpret_cast<const char*>(p_), Left()}; }

  // A map header of any form and its number of entries.
  [[gnu::always_inline]] bool MapHeader(uint32_t& n) { return Header(0x80, 0xde, 2, n); }
  // An array header of any form and its number of values.
  [[gnu::always_inline]] bool ArrayHeader(uint32_t& n) { return Header(0x90, 0xdc, 1, n); }

  // A string of any str form (not bin).
  [[gnu::always_inline]] bool Str(std::string_view& out) {
    if (p_ == end_) return false;
    const uint8_t c = *p_;
    if ((c & 0xe0) == 0xa0) return Payload(1, c & 0x1fu, out);
    if (c >= 0xd9 && c <= 0xdb) return SizedPayload(size_t{1} << (c - 0xd9), out);
    return false;
  }

  // The string `want` in the form AppendStr writes it (the shortest).
  [[gnu::always_inline]] bool StrEqual(std::string_view want) {
    const size_t n = want.size();
    const uint8_t type = n <= 31       ? static_cast<uint8_t>(0xa0 | n)
                         : n <= 0xff   ? 0xd9
                         : n <= 0xffff ? 0xda
                                       : 0xdb;
    const uint8_t* const at = p_;
    std::string_view s;
    // memcmp, which the compiler folds for a short constant; operator== is an out-of-line call.
    if (p_ != end_ && *p_ == type && Str(s) && s.size() == n &&
        std::memcmp(s.data(), want.data(), n) == 0) {
      return true;
    }
    p_ = at;
    return false;
  }

  // An integer in a fixint or a signed form (not the unsigned ones).
  [[gnu::always_inline]] bool Int(int64_t& out) {
    if (p_ == end_) return false;
    const uint8_t c = *p_;
    if (c <= 0x7f || c >= 0xe0) {
      out = static_cast<int8_t>(c);
      ++p_;
      return true;
    }
    if (c < 0xd0 || c > 0xd3) return false;
    const size_t width = size_t{1} << (c - 0xd0);
    if (Left() - 1 < width) return false;
    const unsigned shift = static_cast<unsigned>(64 - 8 * width);  // sign-extend
    out = static_cast<int64_t>(BigEndian(p_ + 1, width) << shift) >> shift;
    p_ += 1 + width;
    return true;
  }

 protected:
  size_t Left() const { return static_cast<size_t>(end_ - p_); }

  // The header of a map or array: its fix form begins at `fix` and holds up to 15 items, its
  // 16-bit form is `wide` and its 32-bit form `wide` + 1. Each item is `values` values.
  [[gnu::always_inline]] bool Header(uint8_t fix, uint8_t wide, uint64_t values, uint32_t& out) {
    if (p_ == end_) return false;
    const uint8_t c = *p_;
    size_t head = 1;
    uint64_t n;
    if ((c & 0xf0) == fix) {
      n = c & 0x0fu;
    } else if (c == wide || c == wide + 1) {
      const size_t width = c == wide ? 2 : 4;
      if (Left() - 1 < width) return false;
      n = BigEndian(p_ + 1, width);
      head += width;
    } else {
      return false;
    }
    if (values * n > Left() - head) return false;
    p_ += head;
    out = static_cast<uint32_t>(n);
    return true;
  }

  // The `n` bytes after a header of `head` bytes at the cursor.
  [[gnu::always_inline]] bool Payload(size_t head, size_t n, std::string_view& out) {
    if (Left() - head < n) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_ + head), n);
    p_ += head + n;
    return true;
  }

  // The bytes after a type byte and a `width`-byte length at the cursor.
  [[gnu::always_inline]] bool SizedPayload(size_t width, std::string_view& out) {
    if (Left() - 1 < width) return false;
    return Payload(1 + width, BigEndian(p_ + 1, width), out);
  }

  const uint8_t* p_;
  const uint8_t* end_;
};

// A cursor over encoded bytes that reads values of every form, or says why it cannot. Every read
// checks the bytes left before it looks at them, and a container header fails at once when the
// values it announces cannot fit the bytes that are left (each value takes at least one byte),
// so a count from the input never sizes anything the input cannot fill. After an error the
// cursor's position is unspecified. The common reads are inline, as some layouts are read on
// every request: they try the strict read first and look for the reason only when it fails.
class Reader : private StrictReader {
 public:
  explicit Reader(std::string_view b) : StrictReader(b) {}

  using StrictReader::rest;

  // The kind of the next value, without reading it.
  Result<Kind> Next() const {
    if (p_ == end_) return Fail(ShortError());
    return KindOf(*p_);
  }

  // A map header of any form; the number of entries.
  Result<uint32_t> MapHeader() {
    uint32_t n;
    if (StrictReader::MapHeader(n)) return n;
    return Fail(HeaderError(0x80, 0xde, "map"));
  }
  // An array header of any form; the number of values.
  Result<uint32_t> ArrayHeader() {
    uint32_t n;
    if (StrictReader::ArrayHeader(n)) return n;
    return Fail(HeaderError(0x90, 0xdc, "array"));
  }

  // A string of any form.
  Result<std::string_view> Str() {
    std::string_view s;
    if (StrictReader::Str(s)) return s;
    return Fail(StrError());
  }

  // A string or a binary value; layouts whose keys may be either read them so.
  Result<std::string_view> StrOrBin() {
    if (p_ != end_) {
      const uint8_t c = *p_;
      if (c >= 0xc4 && c <= 0xc6) {
        std::string_view s;
        if (SizedPayload(size_t{1} << (c - 0xc4), s)) return s;
        return Fail(ShortError());
      }
    }
    return Str();
  }

  // An integer of any form, signed or unsigned, whose value fits a signed 64-bit integer.
  Result<int64_t> Int() {
    int64_t v;
    if (StrictReader::Int(v)) return v;
    return UnsignedInt();
  }

  // Skips one value of any kind, nested containers included, without recursion.
  Status Skip();

 private:
  // Why a header whose fix form begins at `fix` and wide forms at `wide` could not be read.
  [[gnu::cold]] Error HeaderError(uint8_t fix, uint8_t wide, std::string_view want) const;
  // Why a string could not be read.
  [[gnu::cold]] Error StrError() const;
  // An integer in an unsigned form, or why there is none.
  Result<int64_t> UnsignedInt();
};

}  // namespace qv::msgpack
