/*
 * Turns a Message into signed bytes and back, with no state between calls. Encode and Decode share
 * one boundary: the HMAC covers the bytes from the magic to the last field, and the signature kind
 * byte after them is left out. SignedPart writes the fields in the order ReadFields takes them, so
 * a change to one needs the same change in the other. VerifyAdmin rebuilds the signed bytes from a
 * decoded Message, so decoding and encoding again must give the same bytes. A dropped message's
 * reason travels as the error's kind, from Drop to ReasonOf.
 */
#include "agent/fleet/message.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>

#include "agent/fleet/byte_io.h"
#include "agent/fleet/server_id.h"

namespace qv::agent::fleet {
namespace {

constexpr uint8_t kVersion = 1;
constexpr uint8_t kHmacSha256 = 1;
constexpr size_t kMacBytes = 32;
constexpr std::string_view kMagic = "QF";

// Indexed by DropReason, so the order must follow the enum, and the names must differ for ReasonOf
// to tell them apart.
constexpr std::array<std::string_view, kDropReasons> kReasonNames = {
    "oversized", "malformed", "version", "unsigned", "forged", "misaddressed", "too_old"};

std::array<uint8_t, kMacBytes> Hmac(const Secret& key, std::string_view bytes) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), mac.data(), &len);
  std::array<uint8_t, kMacBytes> out{};
  std::memcpy(out.data(), mac.data(), out.size());
  return out;
}

Status PutAddress(std::string& b, const std::string& address) {
  uint8_t raw[16];
  if (inet_pton(AF_INET, address.c_str(), raw) == 1) {
    b.push_back(4);
    b.append(reinterpret_cast<const char*>(raw), 4);
  } else if (inet_pton(AF_INET6, address.c_str(), raw) == 1) {
    b.push_back(6);
    b.append(reinterpret_cast<const char*>(raw), 16);
  } else {
    return Fail(Errorf("fleet message: {:?} is not an address", address));
  }
  return Ok();
}

// The bytes of `m` that its signatures cover; an unlock's up to its admin flag.
Result<std::string> SignedPart(const Message& m) {
  if (!ValidServerId(m.serverId)) {
    return Fail(
        Errorf("fleet message: server id {:?} is not of [A-Za-z0-9_-]{{1,64}}", m.serverId));
  }
  std::string b(kMagic);
  b.push_back(static_cast<char>(kVersion));
  b.push_back(static_cast<char>(m.kind()));
  b.push_back(static_cast<char>(m.serverId.size()));
  b += m.serverId;
  PutUint(b, m.epoch, 8);
  PutUint(b, m.sequence, 8);
  PutInt64(b, m.originMs);
  if (auto st = PutAddress(b, m.address()); !st) return Fail(st.error());
  if (const auto* a = std::get_if<AttemptBody>(&m.body)) {
    PutArray(b, a->fingerprint);
  } else if (const auto* l = std::get_if<LockBody>(&m.body)) {
    PutInt64(b, l->start);
    PutUint(b, l->remaining, 4);
  } else {
    const auto& u = std::get<UnlockBody>(m.body);
    PutInt64(b, u.timeMs);
    // Only whether there is an admin signature is written, not the signature. The bytes are
    // therefore the same when the admin signs them and when VerifyAdmin checks them.
    b.push_back(u.adminSignature ? 1 : 0);
  }
  return b;
}

Error Drop(DropReason r, std::string_view detail) {
  return Error(fmt::format("fleet message dropped ({}): {}", ReasonName(r), detail), ReasonName(r));
}

// An address: its family (4 or 6) and its bytes, as text.
bool ReadAddress(ByteReader& c, std::string& out) {
  uint64_t family;
  if (!c.Uint(1, family) || (family != 4 && family != 6)) return false;
  std::string_view raw;
  if (!c.Bytes(family == 4 ? 4 : 16, raw)) return false;
  char text[INET6_ADDRSTRLEN];
  // The text comes back in inet_ntop's spelling: an address encoded from 2001:DB8::0001 is decoded
  // as 2001:db8::1.
  if (inet_ntop(family == 4 ? AF_INET : AF_INET6, raw.data(), text, sizeof text) == nullptr) {
    return false;
  }
  out = text;
  return true;
}

// Reads the fields of `bytes` up to the signature kind; false when they are not this form.
bool ReadFields(ByteReader& c, Message& m) {
  uint64_t kind;
  if (!c.Uint(1, kind) || kind < 1 || kind > 3 || !c.ShortText(m.serverId)) return false;
  if (!ValidServerId(m.serverId) || !c.Uint(8, m.epoch) || !c.Uint(8, m.sequence) ||
      !c.Time(m.originMs)) {
    return false;
  }
  std::string address;
  if (!ReadAddress(c, address)) return false;
  switch (static_cast<MessageKind>(kind)) {
    case MessageKind::kAttempt: {
      AttemptBody a{std::move(address), {}};
      if (!c.Array(a.fingerprint)) return false;
      m.body = std::move(a);
      return true;
    }
    case MessageKind::kLock: {
      LockBody l{std::move(address), 0, 0};
      uint64_t remaining;
      if (!c.Time(l.start, kMaxTimeSeconds) || !c.Uint(4, remaining)) return false;
      l.remaining = static_cast<uint32_t>(remaining);
      m.body = std::move(l);
      return true;
    }
    case MessageKind::kUnlock: {
      UnlockBody u{std::move(address), 0, std::nullopt};
      uint64_t signedByAdmin;
      // A flag above 1 is refused because SignedPart could not write it again: it knows only 0 and
      // 1.
      if (!c.Time(u.timeMs) || !c.Uint(1, signedByAdmin) || signedByAdmin > 1) return false;
      if (signedByAdmin == 1) {
        AdminSignature sig;
        if (!c.Array(sig)) return false;
        u.adminSignature = sig;
      }
      m.body = std::move(u);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view KindName(MessageKind k) {
  switch (k) {
    case MessageKind::kAttempt:
      return "attempt";
    case MessageKind::kLock:
      return "lock";
    case MessageKind::kUnlock:
      return "unlock";
  }
  return "unknown";
}

const std::string& Message::address() const {
  return std::visit([](const auto& b) -> const std::string& { return b.address; }, body);
}

std::string_view ReasonName(DropReason r) { return kReasonNames[static_cast<size_t>(r)]; }

std::optional<DropReason> ReasonOf(const Error& err) {
  for (size_t i = 0; i < kReasonNames.size(); ++i) {
    if (err.kind() == kReasonNames[i]) return static_cast<DropReason>(i);
  }
  return std::nullopt;
}

std::string SubjectOf(std::string_view fleetSubject, std::string_view serverId, MessageKind kind) {
  return fmt::format("{}.{}.{}", fleetSubject, serverId, KindName(kind));
}

// The sequence keeps its fixed 16 digits at the end, since FleetService::onAck reads it back from
// there.
std::string MessageId(std::string_view serverId, uint64_t epoch, uint64_t sequence) {
  return fmt::format("{}-{:016x}-{:016x}", serverId, epoch, sequence);
}

Fingerprint FleetFingerprint(const Secret& fleetKey, std::string_view serverId,
                             std::string_view digest) {
  std::string in;
  in.push_back(static_cast<char>(serverId.size()));
  in += serverId;
  in += digest;
  return Hmac(fleetKey, in);
}

Result<std::string> Encode(const Message& m, const Secret& fleetKey, const AdminKey* admin) {
  Message toSign = m;
  // A signature already in `m` is discarded, so encoding a decoded unlock again without the admin
  // key gives flag 0. The zeroed signature only makes SignedPart write flag 1; its own bytes are
  // not written.
  if (auto* u = std::get_if<UnlockBody>(&toSign.body)) {
    u->adminSignature.reset();
    if (admin != nullptr) u->adminSignature = AdminSignature{};
  }
  auto b = SignedPart(toSign);
  if (!b) return Fail(b.error());
  if (admin != nullptr && m.kind() == MessageKind::kUnlock) {
    auto sig = admin->Sign(*b);
    if (!sig) return Fail(sig.error());
    PutArray(*b, *sig);
  }
  // Computed after the admin signature is appended, so the HMAC covers that too; the kind byte
  // follows because Decode leaves it out.
  const auto mac = Hmac(fleetKey, *b);
  b->push_back(static_cast<char>(kHmacSha256));
  PutArray(*b, mac);
  return b;
}

Result<Message> Decode(std::string_view bytes, std::string_view subject,
                       std::string_view fleetSubject, const Secret& fleetKey) {
  if (bytes.size() > kMaxMessageBytes) {
    return Fail(Drop(DropReason::kOversized, fmt::format("{} bytes", bytes.size())));
  }
  if (bytes.size() < kMagic.size() + 1 || bytes.substr(0, kMagic.size()) != kMagic) {
    return Fail(Drop(DropReason::kMalformed, "not a fleet message"));
  }
  // Checked before the fields, which another version may lay out differently.
  if (static_cast<uint8_t>(bytes[kMagic.size()]) != kVersion) {
    return Fail(Drop(DropReason::kVersion,
                     fmt::format("version {}", static_cast<uint8_t>(bytes[kMagic.size()]))));
  }
  ByteReader c(bytes.substr(kMagic.size() + 1));
  Message m;
  // The fields are read before the HMAC is checked, because only their lengths tell where the
  // signed bytes end.
  if (!ReadFields(c, m)) return Fail(Drop(DropReason::kMalformed, "fields"));
  // The reader starts after the magic and version, so 3 is added to get an offset into `bytes`. An
  // attempt from "web-01" on an IPv4 address ends at 3 + 69 = 72.
  const size_t signedEnd = kMagic.size() + 1 + c.pos();
  uint64_t sigKind;
  if (!c.Uint(1, sigKind) || sigKind == 0) return Fail(Drop(DropReason::kUnsigned, "no signature"));
  std::array<uint8_t, kMacBytes> mac;
  // Bytes left over are refused here because the HMAC does not cover them.
  if (sigKind != kHmacSha256 || !c.Array(mac) || c.left() != 0) {
    return Fail(Drop(DropReason::kMalformed, "signature"));
  }
  const auto want = Hmac(fleetKey, bytes.substr(0, signedEnd));
  // Compared in constant time, so the time taken does not tell how many leading bytes match.
  if (CRYPTO_memcmp(want.data(), mac.data(), mac.size()) != 0) {
    return Fail(Drop(DropReason::kForged, "signature does not verify under the fleet key"));
  }
  // Genuine bytes published again under another server's or kind's subject pass the HMAC and are
  // stopped here.
  if (subject != SubjectOf(fleetSubject, m.serverId, m.kind())) {
    return Fail(Drop(DropReason::kMisaddressed,
                     fmt::format("subject {:?} for a {} of server {}", std::string(subject),
                                 KindName(m.kind()), m.serverId)));
  }
  return m;
}

bool VerifyAdmin(const Message& m, const AdminKey& admin) {
  const auto* u = std::get_if<UnlockBody>(&m.body);
  if (u == nullptr || !u->adminSignature) return false;
  auto b = SignedPart(m);
  return b && admin.Verify(*b, *u->adminSignature);
}

}  // namespace qv::agent::fleet
