// Scope: the data that is applied to every event sent with it: tags, a user and a bounded
// trail of breadcrumbs. Safe for concurrent use; it guards itself with its own lock.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/sentry/event.h"
#include "platform/sync/mutex.h"

namespace qv::sentry {

class Scope {
 public:
  // The trail length used when a caller passes a limit of 0 or below.
  static constexpr int kDefaultMaxBreadcrumbs = 30;

  Scope() = default;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  void SetTag(const std::string& key, const std::string& value) EXCLUDES(mu_);
  void SetUser(const User& user) EXCLUDES(mu_);
  // Appends `crumb` and drops the oldest ones beyond `limit`.
  void AddBreadcrumb(const Breadcrumb& crumb, int limit) EXCLUDES(mu_);

  std::map<std::string, std::string> Tags() const EXCLUDES(mu_);
  User GetUser() const EXCLUDES(mu_);
  std::vector<Breadcrumb> Breadcrumbs() const EXCLUDES(mu_);

  // An independent copy, for changes that must stay with one event.
  std::unique_ptr<Scope> Clone() const EXCLUDES(mu_);

  // Merges the scope into `event`: tags the event does not set itself, the user when the
  // event has none, and the breadcrumbs after the event's own.
  void ApplyToEvent(Event& event) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::string> tags_ GUARDED_BY(mu_);
  User user_ GUARDED_BY(mu_);
  std::deque<Breadcrumb> breadcrumbs_ GUARDED_BY(mu_);
};

}  // namespace qv::sentry
