/*
 * Reads the fleet's key and certificate files under owner and mode checks, and signs and verifies
 * bytes with an Ed25519 key. ReadFleetFile is the gate that both LoadFleetKey and AdminKey::Load
 * pass through; Load then hands the text to FromPem, which settles whether the key can sign. Sign
 * and Verify create a fresh OpenSSL context on each call, so copies of an AdminKey share nothing
 * but the key itself.
 */
#include "agent/fleet/keys.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file/file.h"
#include "platform/text/text.h"

namespace qv::agent::fleet {
namespace {

// Fleet files are a few kilobytes (a credentials file with its JWT, a CA bundle somewhat more).
constexpr size_t kMaxFleetFileBytes = 256 * 1024;

}  // namespace

// The owner and mode are those of the file already opened, and the content is read through the
// same descriptor, so replacing the path in between cannot pair one file's mode with another's
// content.
Result<Secret> ReadFleetFile(const std::string& path, FileSecrecy secrecy) {
  file::ReadOptions options;
  options.maxBytes = kMaxFleetFileBytes;
  options.followSymlink = false;
  Result<file::OpenFile> opened = file::OpenRegular(AT_FDCWD, path, options);
  if (!opened) return Fail(opened.error());
  const struct stat& st = opened->Stat();
  auto refuse = [&](std::string_view why, std::string_view fix) {
    // The mask drops the file type bits: a regular file's 0100644 is shown as 0644.
    return Fail(Errorf("file {} {} (mode {:04o}, owner {}:{}); {}", path, why, st.st_mode & 07777,
                       st.st_uid, st.st_gid, fix));
  };
  const std::string_view fix =
      secrecy == FileSecrecy::kSecret ? "make it root's only (0600)" : "make it root's, mode 0644";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return refuse("is owned by another user", fix);
  // 0664 fails here for either secrecy. 0644 passes, but for a secret it fails the next check, as
  // does 0640.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse("is writable by group or others", fix);
  if (secrecy == FileSecrecy::kSecret && (st.st_mode & (S_IRGRP | S_IROTH))) {
    return refuse("is readable by group or others", fix);
  }
  options.name = path;
  return file::ReadSecretFrom(opened->fd(), options);
}

Result<Secret> LoadFleetKey(const std::string& path) {
  auto content = ReadFleetFile(path, FileSecrecy::kSecret);
  if (!content) return Fail(content.error());
  std::string_view key = text::TrimAsciiSpace(*content);
  // Measured after trimming: 31 characters and a newline fill 32 bytes of file and are still too
  // short. The error gives the size, not the content.
  if (key.size() < kMinFleetKeyBytes) {
    return Fail(Errorf("fleet key file {} holds {} bytes, fewer than {} (openssl rand -hex 32)",
                       path, key.size(), kMinFleetKeyBytes));
  }
  return Secret(key);
}

void AdminKey::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Result<AdminKey> AdminKey::FromPem(std::string_view pem) {
  // The BIO reads straight from `pem` without copying it, so `pem` must stay alive until the parse
  // below is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return Fail(Error("admin key: out of memory"));
  const bool isPrivate = pem.find("PRIVATE KEY-----") != std::string_view::npos;
  EVP_PKEY* raw = isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                            : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  // Made before the null test, so that each later return frees the key. After a failed parse the
  // deleter runs on null, which EVP_PKEY_free accepts.
  std::shared_ptr<EVP_PKEY> key(raw, Free());
  if (!key) return Fail(Error("admin key: not a PEM key"));
  // Other key types parse as well; Sign and Verify count on Ed25519 for the 64-byte signature and
  // the null digest.
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return Fail(Error("admin key: not an Ed25519 key (openssl genpkey -algorithm ed25519)"));
  }
  return AdminKey(std::move(key), isPrivate);
}

Result<AdminKey> AdminKey::Load(const std::string& path) {
  // The public half may be readable by anyone; a private key only by its owner, which the
  // second read checks once the content says which it is.
  auto content = ReadFleetFile(path, FileSecrecy::kPublic);
  if (!content) return Fail(content.error());
  // Must look for the same marker as FromPem, or a key could be taken as private there without
  // having passed the stricter check here. The second read replaces the content, so what is parsed
  // is what passed that check.
  if (content->find("PRIVATE KEY-----") != std::string::npos) {
    content = ReadFleetFile(path, FileSecrecy::kSecret);
    if (!content) return Fail(content.error());
  }
  auto key = FromPem(*content);
  if (!key) return Fail(Wrap(key.error(), path));
  return key;
}

Result<AdminSignature> AdminKey::Sign(std::string_view bytes) const {
  if (!canSign_) return Fail(Error("admin key: a public key cannot sign"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  AdminSignature sig{};
  size_t len = sig.size();
  // The digest is null because Ed25519 does its own hashing, and it signs in one call, not
  // piecewise. `len` goes in as the buffer's size and comes back as the length written.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const uint8_t*>(bytes.data()),
                     bytes.size()) != 1 ||
      len != sig.size()) {
    return Fail(Error("admin key: signing failed"));
  }
  return sig;
}

// Works with either half of the key. Compared with 1 because OpenSSL may return negative values
// for errors; a wrong signature and a library failure both give false.
bool AdminKey::Verify(std::string_view bytes, const AdminSignature& sig) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) == 1;
}

}  // namespace qv::agent::fleet
