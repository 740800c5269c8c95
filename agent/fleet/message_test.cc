/*
 * Tests the message form and the loading of fleet and admin keys, with real OpenSSL keys and key
 * files in a temporary directory. Three sample messages, one of each kind, feed the round-trip and
 * admin signature tests. The drop test starts from one good encoded attempt and changes its bytes,
 * its key or its subject; SignRaw signs some changed bytes again to show that a valid HMAC does
 * not excuse a bad field. The byte offsets used there follow from the sample attempt's server id
 * and address family.
 */
#include "agent/fleet/message.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace qv::agent::fleet {
namespace {

// Both keys share their first 32 characters and differ only after them, so a key cut to 32 bytes
// would make the other-key cases fail.
const Secret kKey("0123456789abcdef0123456789abcdef-fleet");
const Secret kOtherKey("0123456789abcdef0123456789abcdef-other");

Fingerprint Fp(uint8_t fill) {
  Fingerprint f;
  f.fill(fill);
  return f;
}

// Encodes to 105 bytes: 72 signed and 33 of signature. The kind is at offset 3, the id's length at
// 4, the id from 5 to 10 and the fingerprint from 40 on; the drop test relies on these offsets.
Message Attempt() {
  return {"web-01", 7, 42, 1'700'000'000'123, AttemptBody{"203.0.113.7", Fp(1)}};
}
// The IPv6 address is in the short lower-case spelling that decoding gives; any other spelling
// would fail the round trip's comparison.
Message Lock() {
  return {"web_02", 8, 1, 1'700'000'001'000, LockBody{"2001:db8::1", 1'700'000'000, 300}};
}
// The empty last field means no admin signature, which is also what decoding gives when Encode got
// no admin key.
Message Unlock() {
  return {"admin", 9, 3, 1'700'000'002'000, UnlockBody{"198.51.100.9", 1'700'000'002'000, {}}};
}

std::string Subject(const Message& m) { return SubjectOf("qvfleet", m.serverId, m.kind()); }

// Ed25519 keys written as PEM: the private key and its public half.
struct AdminKeyFiles {
  AdminKeyFiles() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO* priv = BIO_new(BIO_s_mem());
    BIO* pub = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(priv, k, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_PUBKEY(pub, k);
    char* p = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied into the strings before
    // the BIOs are freed.
    long n = BIO_get_mem_data(priv, &p);
    privatePem.assign(p, static_cast<size_t>(n));
    n = BIO_get_mem_data(pub, &p);
    publicPem.assign(p, static_cast<size_t>(n));
    BIO_free(priv);
    BIO_free(pub);
    EVP_PKEY_free(k);
  }
  std::string privatePem, publicPem;
};

TEST(FleetMessageTest, EveryKindSurvivesTheRoundTrip) {
  for (const Message& m : {Attempt(), Lock(), Unlock()}) {
    auto b = Encode(m, kKey);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_LE(b->size(), kMaxMessageBytes);
    auto got = Decode(*b, Subject(m), "qvfleet", kKey);
    ASSERT_TRUE(got) << KindName(m.kind()) << ": " << got.error().message();
    EXPECT_EQ(*got, m);
  }
  EXPECT_EQ(Subject(Lock()), "qvfleet.web_02.lock");
  EXPECT_EQ(MessageId("web-01", 7, 42), "web-01-0000000000000007-000000000000002a");
}

TEST(FleetMessageTest, AnUnlockSignedByTheAdminVerifiesOnlyUnderItsKey) {
  AdminKeyFiles files, others;
  auto signer = AdminKey::FromPem(files.privatePem);
  auto verifier = AdminKey::FromPem(files.publicPem);
  auto stranger = AdminKey::FromPem(others.publicPem);
  ASSERT_TRUE(signer && verifier && stranger);
  EXPECT_TRUE(signer->CanSign());
  EXPECT_FALSE(verifier->CanSign());

  auto b = Encode(Unlock(), kKey, &*signer);
  ASSERT_TRUE(b) << b.error().message();
  auto got = Decode(*b, Subject(Unlock()), "qvfleet", kKey);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(VerifyAdmin(*got, *verifier));
  EXPECT_FALSE(VerifyAdmin(*got, *stranger));

  // The fleet key alone cannot move the admin's signature to another address.
  Message moved = *got;
  // VerifyAdmin rebuilds the signed bytes from the changed message: the last address byte is now
  // 10 where the admin signed 9.
  std::get<UnlockBody>(moved.body).address = "198.51.100.10";
  EXPECT_FALSE(VerifyAdmin(moved, *verifier));

  // Encoded without an admin key, the unlock has flag 0, so VerifyAdmin answers false before the
  // key is used.
  auto plain = Decode(*Encode(Unlock(), kKey), Subject(Unlock()), "qvfleet", kKey);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(VerifyAdmin(*plain, *verifier));
  EXPECT_FALSE(Encode(Unlock(), kKey, &*verifier)) << "a public key cannot sign";
}

// The signed bytes `body` with a valid HMAC under `key`: what a fleet member could send.
std::string SignRaw(std::string body, const Secret& key) {
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  // The signature kind for HMAC-SHA-256. It goes in after the HMAC is computed, because the HMAC
  // covers only the bytes before it.
  body.push_back(1);
  body.append(reinterpret_cast<const char*>(mac), 32);
  return body;
}

TEST(FleetMessageTest, TheDecoderDropsEachBadMessageWithItsReason) {
  const std::string good = *Encode(Attempt(), kKey);
  const std::string subject = Subject(Attempt());
  // Where the signature kind byte sits: the last 33 bytes are the signature.
  const std::string signedPart = good.substr(0, good.size() - 33);
  // Works on a copy of the good message, so no case sees another's change.
  auto with = [&](size_t at, char c) {
    std::string b = good;
    b[at] = c;
    return b;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string subject;
    DropReason want;
  };
  std::string badId = signedPart;
  badId[5] = '.';  // inside the server id "web-01": a subject separator
  std::string badKind = signedPart;
  // The kind byte, set outside the known range of 1 to 3.
  badKind[3] = 9;
  // The oversized case is 105 + 512 = 617 bytes and is refused on its length alone. Cutting at 20
  // bytes leaves one byte of the eight-byte sequence. Without the last 33 bytes all fields still
  // read well, so the reason is the missing signature; with one byte less than the whole, the kind
  // is there but the HMAC is short. Offset 40 is the first fingerprint byte, where every value is
  // well formed, so only the HMAC can notice the change.
  const std::vector<Case> cases = {
      {"oversized", good + std::string(kMaxMessageBytes, 'x'), subject, DropReason::kOversized},
      {"empty", "", subject, DropReason::kMalformed},
      {"other magic", with(0, 'X'), subject, DropReason::kMalformed},
      {"future version", with(2, 2), subject, DropReason::kVersion},
      {"truncated fields", good.substr(0, 20), subject, DropReason::kMalformed},
      {"no signature", signedPart, subject, DropReason::kUnsigned},
      {"signature kind 0", signedPart + std::string(1, '\0'), subject, DropReason::kUnsigned},
      {"short signature", good.substr(0, good.size() - 1), subject, DropReason::kMalformed},
      {"byte after the signature", good + "x", subject, DropReason::kMalformed},
      {"body changed", with(40, good[40] ^ 1), subject, DropReason::kForged},
      {"signature changed", with(good.size() - 1, good.back() ^ 1), subject, DropReason::kForged},
      {"other fleet key", *Encode(Attempt(), kOtherKey), subject, DropReason::kForged},
      {"subject of another server", good, "qvfleet.web-02.attempt", DropReason::kMisaddressed},
      {"subject of another kind", good, "qvfleet.web-01.lock", DropReason::kMisaddressed},
      {"subject of another fleet", good, "other.web-01.attempt", DropReason::kMisaddressed},
      {"signed, server id not of the form", SignRaw(badId, kKey), "qvfleet.web.01.attempt",
       DropReason::kMalformed},
      {"signed, unknown kind", SignRaw(badKind, kKey), subject, DropReason::kMalformed},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.bytes, c.subject, "qvfleet", kKey);
    ASSERT_FALSE(got) << c.name;
    // An error without a known reason gives nullopt, which differs from each expected reason and
    // fails here too.
    EXPECT_EQ(ReasonOf(got.error()), c.want) << c.name << ": " << got.error().message();
  }
}

TEST(FleetMessageTest, EncodeRefusesWhatTheFormCannotCarry) {
  Message m = Attempt();
  m.serverId = "web.01";
  EXPECT_FALSE(Encode(m, kKey));
  m = Attempt();
  // A host name parses as neither IPv4 nor IPv6, and Encode does not look names up.
  std::get<AttemptBody>(m.body).address = "host.example";
  EXPECT_FALSE(Encode(m, kKey));
}

TEST(FleetMessageTest, FleetFingerprintsDependOnServerAndDigestOnly) {
  const Fingerprint a = FleetFingerprint(kKey, "web-01", "digest");
  // The same input gives the same fingerprint, with no salt or time mixed in, so repeats of a
  // digest on one server can be recognised.
  EXPECT_EQ(a, FleetFingerprint(kKey, "web-01", "digest"));
  EXPECT_NE(a, FleetFingerprint(kKey, "web-02", "digest"));
  EXPECT_NE(a, FleetFingerprint(kKey, "web-01", "digest2"));
  EXPECT_NE(a, FleetFingerprint(kOtherKey, "web-01", "digest"));
  // The server id is length-prefixed: moving a character across the boundary is another input.
  EXPECT_NE(FleetFingerprint(kKey, "ab", "cd"), FleetFingerprint(kKey, "a", "bcd"));
}

class FleetKeyFileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the content is written before
    // the mode changes. Setting the mode afterwards also keeps the umask from narrowing it, which
    // the 0666 case needs.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  testsupport::TempDir dir_;
};

TEST_F(FleetKeyFileTest, FleetKeyFilesAreTakenOnlyWhenPrivateAndLongEnough) {
  const std::string key(64, 'k');
  struct Case {
    std::string content;
    mode_t mode;
    bool ok;
  };
  // Any access for group or others is refused, reading (0640, 0604) as well as writing (0620). The
  // first case also shows that the newline is not part of the key, since the result is compared
  // with `key`.
  const std::vector<Case> cases = {
      {key + "\n", 0600, true}, {key, 0400, true},  {key, 0640, false},
      {key, 0604, false},       {key, 0620, false}, {std::string(31, 'k'), 0600, false},
      {"\n \n", 0600, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = Write("key" + std::to_string(i), cases[i].content, cases[i].mode);
    auto got = LoadFleetKey(path);
    EXPECT_EQ(got.has_value(), cases[i].ok) << i << (got ? "" : ": " + got.error().message());
    if (got) {
      EXPECT_EQ(got->view(), key);
    } else {
      EXPECT_EQ(got.error().message().find(key), std::string::npos) << "key in a message";
    }
  }
  // The target has content and a mode that would be accepted under its own name, so the refusal
  // below is due to the link.
  const std::string target = Write("target", key, 0600);
  ASSERT_EQ(::symlink(target.c_str(), (dir_ / "link").c_str()), 0);
  EXPECT_FALSE(LoadFleetKey(dir_ / "link"));
  EXPECT_FALSE(LoadFleetKey(dir_ / "missing"));
}

TEST_F(FleetKeyFileTest, AdminKeysArePrivateToSignAndPublicToVerify) {
  AdminKeyFiles files;
  auto priv = AdminKey::Load(Write("admin.pem", files.privatePem, 0600));
  ASSERT_TRUE(priv) << priv.error().message();
  EXPECT_TRUE(priv->CanSign());
  auto pub = AdminKey::Load(Write("admin.pub", files.publicPem, 0644));
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_FALSE(pub->CanSign());
  auto sig = priv->Sign("bytes");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(pub->Verify("bytes", *sig));
  EXPECT_FALSE(pub->Verify("bytez", *sig));

  // The mode that was accepted for the public half is refused for the private one.
  EXPECT_FALSE(AdminKey::Load(Write("open.pem", files.privatePem, 0644)))
      << "a private key others can read";
  // A public key need not be secret, but with 0666 anyone could replace it.
  EXPECT_FALSE(AdminKey::Load(Write("shared.pub", files.publicPem, 0666)));
  EXPECT_FALSE(AdminKey::Load(Write("junk.pem", "not a key", 0600)));
}

}  // namespace
}  // namespace qv::agent::fleet
