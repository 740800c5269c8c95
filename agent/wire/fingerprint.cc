#include "agent/wire/fingerprint.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <span>

#include "platform/text/text.h"

namespace qv::agent {
namespace {

void appendLengthPrefixed(std::string& out, std::string_view s) {
  auto len = static_cast<uint16_t>(s.size());  // modulo 65536
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(len & 0xFF);
  out.append(s);
}

}  // namespace

std::string hmacFingerprint(std::string_view key, std::string_view account,
                            std::string_view password) {
  std::string data;
  data.reserve(4 + account.size() + password.size());
  appendLengthPrefixed(data, account);
  appendLengthPrefixed(data, password);

  static const char kNoKey = 0;
  const void* keyBytes = key.empty() ? &kNoKey : key.data();
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &macLen);
  OPENSSL_cleanse(data.data(), data.size());  // it holds the password

  return text::Hex(std::span<const uint8_t>(mac.data(), macLen));
}

}  // namespace qv::agent
