#include "agent/notify.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/error/error.h"
#include "platform/log/log.h"

namespace qv::agent {
namespace {

// A failed notification is logged and otherwise ignored: the service manager then notices on
// its own (a start time-out) and the daemon itself works the same either way.
void notify(const std::string& state) {
  int r = sd_notify(0, state.c_str());
  if (r < 0) {
    Error err = SystemError(-r, "sd_notify");
    log::Warn(fmt::format("service manager notification failed: {}", err), {{"error", err}});
  }
}

}  // namespace

void NotifyReady() { notify("READY=1"); }

void NotifyReloading() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t usec =
      static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  notify(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", usec));
}

void NotifyStopping() { notify("STOPPING=1"); }

}  // namespace qv::agent
