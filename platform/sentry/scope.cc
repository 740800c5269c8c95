#include "platform/sentry/scope.h"

namespace qv::sentry {

void Scope::SetTag(const std::string& key, const std::string& value) {
  MutexLock lock(mu_);
  tags_[key] = value;
}

void Scope::SetUser(const User& user) {
  MutexLock lock(mu_);
  user_ = user;
}

void Scope::AddBreadcrumb(const Breadcrumb& crumb, int limit) {
  size_t max = static_cast<size_t>(limit > 0 ? limit : kDefaultMaxBreadcrumbs);
  MutexLock lock(mu_);
  breadcrumbs_.push_back(crumb);
  while (breadcrumbs_.size() > max) breadcrumbs_.pop_front();
}

std::map<std::string, std::string> Scope::Tags() const {
  MutexLock lock(mu_);
  return tags_;
}

User Scope::GetUser() const {
  MutexLock lock(mu_);
  return user_;
}

std::vector<Breadcrumb> Scope::Breadcrumbs() const {
  MutexLock lock(mu_);
  return {breadcrumbs_.begin(), breadcrumbs_.end()};
}

std::unique_ptr<Scope> Scope::Clone() const {
  auto clone = std::make_unique<Scope>();
  MutexLock lock(mu_);
  MutexLock cloneLock(clone->mu_);
  clone->tags_ = tags_;
  clone->user_ = user_;
  clone->breadcrumbs_ = breadcrumbs_;
  return clone;
}

void Scope::ApplyToEvent(Event& event) const {
  MutexLock lock(mu_);
  for (const auto& [key, value] : tags_) event.tags.emplace(key, value);
  if (event.user.IsEmpty()) event.user = user_;
  event.breadcrumbs.insert(event.breadcrumbs.end(), breadcrumbs_.begin(), breadcrumbs_.end());
}

}  // namespace qv::sentry
