#include "platform/msgpack/msgpack.h"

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
  switch (c) {
    case 0xc0:
      return Kind::kNil;
    case 0xc2:
    case 0xc3:
      return Kind::kBool;
    case 0xc4:
    case 0xc5:
    case 0xc6:
      return Kind::kBin;
    case 0xc7:
    case 0xc8:
    case 0xc9:
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      return Kind::kExt;
    case 0xca:
    case 0xcb:
      return Kind::kFloat;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      return Kind::kUint;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      return Kind::kInt;
    case 0xd9:
    case 0xda:
    case 0xdb:
      return Kind::kStr;
    case 0xdc:
    case 0xdd:
      return Kind::kArray;
    case 0xde:
    case 0xdf:
      return Kind::kMap;
    default:  // 0xc1 is never used
      return Kind::kInvalid;
  }
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kNil:
      return "nil";
    case Kind::kBool:
      return "bool";
    case Kind::kFloat:
      return "float";
    case Kind::kStr:
      return "str";
    case Kind::kBin:
      return "bin";
    case Kind::kExt:
      return "ext";
    case Kind::kArray:
      return "array";
    case Kind::kMap:
      return "map";
    case Kind::kInvalid:
      break;
  }
  return "invalid";
}

Error ShortError() { return Errorf("unexpected end of data"); }

Error TypeError(std::string_view want, uint8_t got) {
  if (KindOf(got) == Kind::kInvalid) return InvalidError(got);
  return Errorf("{} expected, found {}", want, KindName(KindOf(got)));
}

Error InvalidError(uint8_t got) { return Errorf("invalid type byte 0x{:02x}", got); }

Error Reader::OverflowError(uint64_t v) {
  return Errorf("integer overflow: {} does not fit a signed 64-bit integer", v);
}

Status Reader::Skip() {
  uint64_t pending = 1;  // values still to skip
  while (pending > 0) {
    // Every pending value takes at least one byte: stop early on counts that cannot be met.
    if (pending > b_.size() - pos_) return Fail(ShortError());
    --pending;
    const uint8_t c = At(pos_++);
    size_t width = 0;     // a length or count of this many bytes follows the type byte
    uint64_t fixed = 0;   // payload bytes beyond that length
    uint64_t values = 0;  // for containers: values per counted item
    if (c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) {
      continue;
    } else if (c <= 0x8f) {
      pending += 2 * uint64_t{c & 0x0fu};
      continue;
    } else if (c <= 0x9f) {
      pending += c & 0x0fu;
      continue;
    } else if (c <= 0xbf) {
      fixed = c & 0x1fu;
    } else if (c >= 0xc4 && c <= 0xc6) {  // bin 8/16/32
      width = size_t{1} << (c - 0xc4);
    } else if (c >= 0xc7 && c <= 0xc9) {  // ext 8/16/32: length, type byte, data
      width = size_t{1} << (c - 0xc7);
      fixed = 1;
    } else if (c == 0xca || c == 0xcb) {
      fixed = c == 0xca ? 4 : 8;
    } else if (c >= 0xcc && c <= 0xd3) {  // uint and int 8/16/32/64
      fixed = uint64_t{1} << ((c - 0xcc) & 3);
    } else if (c >= 0xd4 && c <= 0xd8) {  // fixext 1..16: type byte and data
      fixed = 1 + (uint64_t{1} << (c - 0xd4));
    } else if (c >= 0xd9 && c <= 0xdb) {  // str 8/16/32
      width = size_t{1} << (c - 0xd9);
    } else if (c == 0xdc || c == 0xdd) {
      width = c == 0xdc ? 2 : 4;
      values = 1;
    } else if (c == 0xde || c == 0xdf) {
      width = c == 0xde ? 2 : 4;
      values = 2;
    } else {
      return Fail(InvalidError(c));
    }
    if (b_.size() - pos_ < width) return Fail(ShortError());
    const uint64_t n = width > 0 ? BigEndian(pos_, width) : 0;
    pos_ += width;
    if (values > 0) {
      pending += values * n;
      continue;
    }
    if (fixed + n > b_.size() - pos_) return Fail(ShortError());
    pos_ += fixed + n;
  }
  return Ok();
}

}  // namespace qv::msgpack
