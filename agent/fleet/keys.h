// The fleet's files: the fleet key every server signs its messages with, the admin key an unlock
// of other servers' own locks is signed with (Ed25519: the private key where administrators run
// the CLI, its public half on the servers), and the NATS CA and credentials files. Each is read
// only when it is a regular file (no symlink) owned by root or the daemon's user and writable by
// no one else; a key or credentials file also readable by no one else. Nothing here logs a
// key. AdminKey is immutable after Load and safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/result.h"
#include "platform/file/secret.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace qv::agent::fleet {

// The shortest fleet key taken (what `openssl rand -hex 32` writes is 64).
inline constexpr size_t kMinFleetKeyBytes = 32;

enum class FileSecrecy {
  kSecret,  // a key or credentials: the owner alone may read it
  kPublic,  // a CA or a public key: anyone may read it, only the owner write it
};

// The bytes of the fleet file at `path` after the checks above. Errors name the file and what
// is wrong with it, never its content.
Result<Secret> ReadFleetFile(const std::string& path, FileSecrecy secrecy);

// The fleet key: the file's content without white space at either end.
Result<Secret> LoadFleetKey(const std::string& path);

using AdminSignature = std::array<uint8_t, 64>;

class AdminKey {
 public:
  // A PEM Ed25519 key: a private key (`openssl genpkey -algorithm ed25519`), checked as a secret,
  // or a public key (`openssl pkey -pubout`), which verifies only.
  static Result<AdminKey> Load(const std::string& path);
  static Result<AdminKey> FromPem(std::string_view pem);

  bool CanSign() const { return canSign_; }
  // Errors: a public key, or the library's failure.
  Result<AdminSignature> Sign(std::string_view bytes) const;
  bool Verify(std::string_view bytes, const AdminSignature& sig) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  AdminKey(std::shared_ptr<EVP_PKEY> key, bool canSign) : key_(std::move(key)), canSign_(canSign) {}

  std::shared_ptr<EVP_PKEY> key_;
  bool canSign_;
};

}  // namespace qv::agent::fleet
