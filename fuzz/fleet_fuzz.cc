// The fleet's decoders of outside bytes: received messages and stored fleet records. The first
// byte picks one: 0, a message as received (anything goes, nothing crashes); 1, a subject and the
// signed fields of a message, signed here under the fleet key so the decoder reads past the
// signature: what decodes re-encodes to the same bytes; 2, a fleet record: what decodes
// re-encodes to the same bytes and takes every kind of message.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/fleet/fleet_record.h"
#include "agent/fleet/message.h"

namespace {

using namespace qv::agent::fleet;

const qv::Secret kKey("fuzz-fleet-key-fuzz-fleet-key-fuzz-fleet-key");
const FleetLimits kLimits{3'600'000, 6, 4, 3'600'000};

std::string Sign(std::string_view fields) {
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(fields.data()), fields.size(), mac, &len);
  std::string b(fields);
  b.push_back(1);
  b.append(reinterpret_cast<const char*>(mac), 32);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 0: {
      auto m = Decode(input, "qvfleet.web-01.attempt", "qvfleet", kKey);
      if (!m && !ReasonOf(m.error())) std::abort();
      return 0;
    }
    case 1: {
      if (input.empty()) return 0;
      const size_t n = static_cast<uint8_t>(input[0]);
      if (input.size() < 1 + n) return 0;
      const std::string_view subject = input.substr(1, n);
      const std::string signedBytes = Sign(input.substr(1 + n));
      auto m = Decode(signedBytes, subject, "qvfleet", kKey);
      if (!m) {
        if (!ReasonOf(m.error())) std::abort();
        return 0;
      }
      if (subject != SubjectOf("qvfleet", m->serverId, m->kind())) std::abort();
      // An admin signature needs the admin's key to be made again; the rest is canonical.
      const auto* u = std::get_if<UnlockBody>(&m->body);
      if (u == nullptr || !u->adminSignature) {
        auto again = Encode(*m, kKey);
        if (!again || *again != signedBytes) std::abort();
      }
      FleetRecord r;
      r.Apply(*m, 1'700'000'000'000, kLimits);
      return 0;
    }
    case 2: {
      auto r = FleetRecord::Decode(input);
      if (!r) return 0;
      if (r->Encode() != input) std::abort();
      const int64_t now = 1'700'000'000'000;
      Fingerprint fp{};
      r->ApplyAttempt("web-01", fp, now, now, kLimits);
      r->ApplyLock("web-02", now / 1000, 300, now, kLimits);
      (void)r->Count(now, kLimits);
      (void)r->LockAt(now, kLimits);
      r->ApplyUnlock(now, now);
      auto back = FleetRecord::Decode(r->Encode());
      if (!back || *back != *r) std::abort();
      return 0;
    }
    default:
      return 0;
  }
}
