// Secret: a string whose every buffer is wiped before it is freed, for keys and what they pass
// through (a copy made while it grows is wiped too). A value type like std::string; not
// thread-safe beyond what std::basic_string is.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Short texts live inside the object (no allocation), so the destructor wipes those as well.
class Secret : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
 public:
  using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  using Base::Base;
  Secret() = default;
  Secret(std::string_view s) : Base(s) {}
  Secret(const Secret&) = default;
  Secret(Secret&&) noexcept = default;
  Secret& operator=(const Secret&) = default;
  Secret& operator=(Secret&& other) noexcept {
    wipe();
    Base::operator=(std::move(other));
    other.wipe();
    return *this;
  }
  Secret& operator=(std::string_view s) {
    assign(s.data(), s.size());
    return *this;
  }
  Secret& operator=(const char* s) { return *this = std::string_view(s); }
  ~Secret() { wipe(); }

  std::string_view view() const { return *this; }

 private:
  void wipe() noexcept {
    // The whole capacity: bytes beyond size() may be left from a longer content.
    OPENSSL_cleanse(data(), capacity());
  }
};

}  // namespace qv
