// The fleet's binary forms: big-endian fixed-width writing, and a bounds-checked reader of
// received or stored bytes whose reads return false (and read nothing more) when the bytes end.
// A reader belongs to one thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::agent::fleet {

inline void PutUint(std::string& b, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void PutInt64(std::string& b, int64_t v) { PutUint(b, static_cast<uint64_t>(v), 8); }
template <size_t N>
void PutArray(std::string& b, const std::array<uint8_t, N>& a) {
  b.append(reinterpret_cast<const char*>(a.data()), N);
}

// The latest time the forms carry: the end of the year 9999, so that every sum and product of
// times and windows stays far inside int64_t.
inline constexpr int64_t kMaxTimeMs = 253'402'300'799'999;
inline constexpr int64_t kMaxTimeSeconds = kMaxTimeMs / 1000;

class ByteReader {
 public:
  explicit ByteReader(std::string_view b) : b_(b) {}
  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }

  bool Bytes(size_t n, std::string_view& out) {
    if (left() < n) return false;
    out = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool Uint(int width, uint64_t& out) {
    std::string_view s;
    if (!Bytes(static_cast<size_t>(width), s)) return false;
    out = 0;
    for (char c : s) out = (out << 8) | static_cast<uint8_t>(c);
    return true;
  }
  bool Int64(int64_t& out) {
    uint64_t u;
    if (!Uint(8, u)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  // A time in [0, max]; false for one outside it.
  bool Time(int64_t& out, int64_t max = kMaxTimeMs) { return Int64(out) && out >= 0 && out <= max; }
  template <size_t N>
  bool Array(std::array<uint8_t, N>& out) {
    std::string_view s;
    if (!Bytes(N, s)) return false;
    std::copy_n(s.data(), N, out.begin());
    return true;
  }
  // A text of at most 255 bytes after its length byte.
  bool ShortText(std::string& out) {
    uint64_t n;
    std::string_view s;
    if (!Uint(1, n) || !Bytes(n, s)) return false;
    out.assign(s);
    return true;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace qv::agent::fleet
