// Feeds arbitrary bytes to the parsers of the error-reporting set-up: the identity file, the
// os-release file, event ids and DSNs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/reporting/sentry.h"
#include "agent/reporting/sentryhook/sentry_hook.h"
#include "platform/sentry/dsn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qv::agent::serverIdFromJson(text);
  std::string name = qv::agent::osReleaseName(text);
  if (name.find('\n') != std::string::npos) __builtin_trap();
  if (auto uuid = qv::agent::sentryhook::ParseUuid(text); uuid && uuid->size() != 32) {
    __builtin_trap();
  }
  if (auto dsn = qv::sentry::Dsn::Parse(text)) {
    if (!qv::sentry::Dsn::Parse(dsn->PublicText())) __builtin_trap();
  }
  return 0;
}
