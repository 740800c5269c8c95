#include "agent/decision/recorder.h"

#include <fmt/format.h>

#include "agent/admin/metrics.h"
#include "agent/reporting/stats.h"
#include "agent/store/database.h"
#include "platform/log/log.h"

namespace qv::agent {
namespace {

void logUnwritten(const Error& err) {
  log::Error(fmt::format("write filed attempt: {}", err), {{"error", err}});
}

std::string eventName(const LogIn& login) {
  return fmt::format("{}[{}]", login.service, login.peer());
}

}  // namespace

bool Recorder::sendsEvents(std::string_view ip) const { return stats_ && stats_->Records(ip); }

void Recorder::count(bool success, size_t n) const {
  if (!metrics_) return;
  for (size_t i = 0; i < n; ++i) metrics_->Recorded(success);
}

void Recorder::Failed(const OutcomePath& path, const LogIn& login,
                      std::span<const std::string_view> attempts) const {
  if (metrics_ && path.countsRequests) metrics_->Reported("failed");
  if (attempts.empty()) return;
  if (auto s = db_.WriteAttempts(login.ip, login.user, attempts); !s) logUnwritten(s.error());
  count(false, attempts.size());
  if (!sendsEvents(login.ip)) return;
  const std::string name = eventName(login);
  for (std::string_view attempt : attempts) {
    stats_->WriteStat(false, name, login.ip, login.user, attempt);
  }
}

Status Recorder::Succeeded(const OutcomePath& path, const LogIn& login) const {
  if (metrics_ && path.countsRequests) metrics_->Reported("success");
  if (auto s = db_.RemoveSuccess(login.ip, login.user); !s) {
    logUnwritten(s.error());
    if (path.unwrittenSuccessFails) return s;
  }
  count(true, 1);
  if (sendsEvents(login.ip)) stats_->WriteStat(true, eventName(login), login.ip, login.user, "e");
  return Ok();
}

}  // namespace qv::agent
