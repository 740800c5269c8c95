/*
 * Counts what the agent does and renders it as Prometheus text. The constructor registers the
 * families and keeps pointers to the series with fixed labels, so that most events just increment
 * one; series whose labels depend on the event are looked up when it happens. Figures kept
 * elsewhere, such as queue counts, store size and fleet state, come from a sampler that Expose
 * calls at each scrape and turns into families of their own. A mutex guards the sampler, so its
 * owner can withdraw it while scrapes go on.
 */
#include "agent/admin/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "platform/dns/resolver.h"

namespace qv::agent {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// Indexed by the numeric value of CauseId, so the order must follow that enum. The assertion below
// catches a missing label, but not two that are swapped.
constexpr std::string_view kCauseLabels[] = {"user", "ip", "user_ip", "blocklist", "fleet_ip_lock"};
static_assert(std::size(kCauseLabels) == kCauseCount);
// Indexed by SocketKind in the same way; the order decides which gauge a connection moves.
constexpr std::string_view kSocketLabels[] = {"module", "ftp", "admin"};

std::string_view OutcomeLabel(Verdict v) {
  switch (v) {
    case Verdict::kAllow:
      return "allowed";
    case Verdict::kRefuse:
      return "refused";
    case Verdict::kInternalError:
      return "internal_error";
  }
  // Reached when the value matches none of the cases; such a verdict is counted as allowed.
  return "allowed";
}

// The request type a decision path answers.
std::string_view TypeLabel(const DecisionPath& path) {
  return path.name == kFtpPath.name ? "ftp" : "check";
}

// Whether `cause` was in force for decision `d`, as far as its steps looked.
bool InForce(const Decision& d, const Cause& cause) {
  // Three conditions must hold in turn: the locks were looked up, the look-up succeeded, and this
  // lock is in force. A step that was skipped or failed counts as not in force, and the order
  // keeps an absent result from being read.
  if (cause.lock) return d.locks && *d.locks && (*d.locks)->Of(*cause.lock).locked;
  if (cause.id == CauseId::kBlocklist) {
    return d.blocklist && d.blocklist->has_value() && (*d.blocklist)->listed;
  }
  return false;
}

// A sampled family of one counter or gauge per label value.
prometheus::MetricFamily Sampled(std::string name, std::string help, prometheus::MetricType type,
                                 std::string label,
                                 const std::vector<std::pair<std::string, double>>& values) {
  // Builds the family by hand, outside the registry, for numbers that are counted elsewhere.
  // Callers pass an empty label and a single value for a family without labels.
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  for (const auto& [value, number] : values) {
    prometheus::ClientMetric m;
    if (!label.empty()) m.label.push_back({label, value});
    // The type decides which field carries the number, and it must agree with the family's type
    // for the value to be written out. Types other than Counter are stored as a gauge.
    if (type == prometheus::MetricType::Counter) {
      m.counter.value = number;
    } else {
      m.gauge.value = number;
    }
    f.metric.push_back(std::move(m));
  }
  return f;
}

// Compares the end of the message, so text put in front of the resolver's own wording does not
// matter.
bool IsNoSuchHost(const Error& err) { return err.message().ends_with(dns::kNoSuchHost); }

}  // namespace

// The registry owns the families and is kept for the life of this object, which is what keeps the
// stored pointers valid.
Metrics::Metrics() : registry_(std::make_shared<prometheus::Registry>()) {
  requests_ = &BuildCounter()
                   .Name("quorvane_pam_requests_total")
                   .Help("Requests answered, by type and outcome.")
                   .Register(*registry_);
  refusals_ = &BuildCounter()
                   .Name("quorvane_pam_refusals_total")
                   .Help("Log-ins refused, by the cause reported.")
                   .Register(*registry_);
  // Creates each series at zero, so a scrape shows all causes before the first refusal. A series
  // that first appeared at 1 would hide that first step from rate calculations.
  for (std::string_view cause : kCauseLabels) refusals_->Add({{"cause", std::string(cause)}});
  refusalCauses_ = &BuildCounter()
                        .Name("quorvane_pam_refusal_causes_total")
                        .Help(
                            "Causes in force at refused log-ins, each counted once per refusal "
                            "(the reported cause and those it outranked).")
                        .Register(*registry_);
  for (std::string_view cause : kCauseLabels) {
    refusalCauses_->Add({{"cause", std::string(cause)}});
  }
  auto& iplist = BuildCounter()
                     .Name("quorvane_pam_iplist_queries_total")
                     .Help("Verdicts of the IP-list daemon, and failed queries.")
                     .Register(*registry_);
  iplistWhite_ = &iplist.Add({{"verdict", "white"}});
  iplistNotWhite_ = &iplist.Add({{"verdict", "not_white"}});
  iplistErrors_ = &iplist.Add({{"verdict", "error"}});
  auto& blocklist = BuildCounter()
                        .Name("quorvane_pam_blocklist_checks_total")
                        .Help(
                            "Outcomes of blocklist checks: success (an answer, listed or not), "
                            "timeout, error.")
                        .Register(*registry_);
  blocklistSuccess_ = &blocklist.Add({{"outcome", "success"}});
  blocklistTimeout_ = &blocklist.Add({{"outcome", "timeout"}});
  blocklistErrors_ = &blocklist.Add({{"outcome", "error"}});
  blocklistListed_ = &BuildCounter()
                          .Name("quorvane_pam_blocklist_listed_total")
                          .Help("Blocklist checks that found the address listed.")
                          .Register(*registry_)
                          .Add({});
  // No series are created here, because the zone names are not known until a look-up reports one.
  zoneLookups_ = &BuildCounter()
                      .Name("quorvane_pam_blocklist_zone_lookups_total")
                      .Help(
                          "Look-ups in each blocklist zone (cached answers ask none), by what "
                          "they found: listed, not_listed, timeout, error.")
                      .Register(*registry_);
  auto& recorded = BuildCounter()
                       .Name("quorvane_pam_recorded_total")
                       .Help("Failed attempts and successes recorded in the lock database.")
                       .Register(*registry_);
  recordedFailures_ = &recorded.Add({{"result", "failure"}});
  recordedSuccesses_ = &recorded.Add({{"result", "success"}});
  // The boundaries are upper limits in seconds and must ascend. A decision of 3 ms is first
  // counted in the 0.005 bucket, and one over 5 s falls in the final unbounded bucket that the
  // library adds.
  latency_ = &BuildHistogram()
                  .Name("quorvane_pam_decision_duration_seconds")
                  .Help("Time taken by log-in decisions.")
                  .Register(*registry_)
                  .Add({}, prometheus::Histogram::BucketBoundaries{0.0001, 0.00025, 0.0005, 0.001,
                                                                   0.0025, 0.005, 0.01, 0.025, 0.05,
                                                                   0.1, 0.25, 0.5, 1, 2.5, 5});
  auto& connections = BuildGauge()
                          .Name("quorvane_pam_connections_open")
                          .Help("Connections open, by socket.")
                          .Register(*registry_);
  for (size_t i = 0; i < std::size(kSocketLabels); ++i) {
    connections_[i] = &connections.Add({{"socket", std::string(kSocketLabels[i])}});
  }
}

Metrics::~Metrics() = default;

// Add returns the existing series for these labels or creates it, so each zone gets one series per
// outcome seen. The outcome names are indexed by ZoneOutcome and must keep its order.
void Metrics::ZoneLookedUp(const std::string& zone, ZoneOutcome outcome) {
  static constexpr std::string_view kOutcomes[] = {"listed", "not_listed", "timeout", "error"};
  zoneLookups_
      ->Add({{"zone", zone}, {"outcome", std::string(kOutcomes[static_cast<size_t>(outcome)])}})
      .Increment();
}

void Metrics::Decided(const DecisionPath& path, const Decision& d,
                      std::chrono::nanoseconds elapsed) {
  requests_
      ->Add({{"type", std::string(TypeLabel(path))},
             {"outcome", std::string(OutcomeLabel(d.verdict))}})
      .Increment();
  // A refusal adds one to its reported cause, then one to each cause that was in force. With user,
  // IP and pair all locked, refusals rise by 1 in total and refusal causes by 3.
  if (d.cause) {
    refusals_->Add({{"cause", std::string(kCauseLabels[static_cast<size_t>(d.cause->id)])}})
        .Increment();
    for (const Cause& cause : kCauses) {
      if (!InForce(d, cause)) continue;
      refusalCauses_->Add({{"cause", std::string(kCauseLabels[static_cast<size_t>(cause.id)])}})
          .Increment();
    }
  }
  // Two layers are unpacked here: no value means the daemon was not asked and nothing is counted,
  // and a failed result counts as an error. Only then is the verdict itself read.
  if (d.iplist) {
    if (!*d.iplist) {
      iplistErrors_->Increment();
    } else {
      (**d.iplist ? iplistWhite_ : iplistNotWhite_)->Increment();
    }
  }
  if (d.blocklist && *d.blocklist) {
    const RBLResult& r = **d.blocklist;
    // Listed addresses have a counter of their own, beside the outcome counted below, so one check
    // can raise both.
    if (r.listed) blocklistListed_->Increment();
    // In a DNS blocklist "no such host" is the normal answer for an address that is not listed. It
    // is therefore tested before the error kinds and counted as a success.
    if (!r.error || IsNoSuchHost(*r.error)) {
      blocklistSuccess_->Increment();
    } else if (IsTimeout(*r.error)) {
      blocklistTimeout_->Increment();
    } else {
      blocklistErrors_->Increment();
    }
  }
  // Converts nanoseconds to seconds as a fraction, the unit of the buckets: 3000000 ns is observed
  // as 0.003.
  latency_->Observe(std::chrono::duration<double>(elapsed).count());
}

// Shares the request counter with Decided, under an outcome of its own. The caller's text becomes
// the label unchanged, so each new type adds a lasting series.
void Metrics::Reported(std::string_view type) {
  requests_->Add({{"type", std::string(type)}, {"outcome", "recorded"}}).Increment();
}

void Metrics::Recorded(bool success) {
  (success ? recordedSuccesses_ : recordedFailures_)->Increment();
}

// Each opening needs one ConnectionClosed with the same kind, or the gauge drifts. The admin gauge
// is also overwritten by Expose whenever a sample is taken.
void Metrics::ConnectionOpened(SocketKind socket) {
  connections_[static_cast<size_t>(socket)]->Increment();
}

void Metrics::ConnectionClosed(SocketKind socket) {
  connections_[static_cast<size_t>(socket)]->Decrement();
}

// Replaces whichever sampler was set before. The owner pointer is kept just for comparison and is
// not dereferenced here.
void Metrics::SetSampler(const void* owner, std::function<MetricsSample()> sampler) {
  MutexLock held(mu_);
  samplerOwner_ = owner;
  sampler_ = std::move(sampler);
}

void Metrics::ClearSampler(const void* owner) {
  MutexLock held(mu_);
  // An owner that has already been replaced must not remove its successor's sampler, so a late
  // call from it does nothing. Since Expose samples under the same mutex, the owner's sampler is
  // not running once this returns.
  if (samplerOwner_ != owner) return;
  samplerOwner_ = nullptr;
  sampler_ = nullptr;
}

namespace {

// The caller must have checked that s.fleet is set, as it is read without a test.
void appendFleet(std::vector<prometheus::MetricFamily>& families, const MetricsSample& s) {
  using prometheus::MetricType;
  const fleet::FleetService::Stats& f = *s.fleet;
  // Prometheus values are doubles, so counts are exact up to 2^53.
  auto d = [](uint64_t v) { return static_cast<double>(v); };
  families.push_back(Sampled("quorvane_pam_fleet_messages_total",
                             "Fleet messages published, acknowledged by the stream, and applied "
                             "from other servers.",
                             MetricType::Counter, "result",
                             {{"published", d(f.published)},
                              {"acknowledged", d(f.acknowledged)},
                              {"applied", d(f.applied)}}));
  std::vector<std::pair<std::string, double>> dropped;
  // Goes through all the reasons by number, so a reason with no drops still appears, with the
  // value 0.
  for (int r = 0; r < fleet::kDropReasons; ++r) {
    dropped.emplace_back(std::string(fleet::ReasonName(static_cast<fleet::DropReason>(r))),
                         d(f.dropped[static_cast<size_t>(r)]));
  }
  families.push_back(Sampled("quorvane_pam_fleet_dropped_total",
                             "Received fleet messages dropped, by reason.", MetricType::Counter,
                             "reason", dropped));
  families.push_back(Sampled("quorvane_pam_fleet_outbox_depth",
                             "Fleet messages waiting in the outbox for the stream.",
                             MetricType::Gauge, "", {{"", d(s.fleetOutboxDepth)}}));
  families.push_back(Sampled("quorvane_pam_fleet_outbox_dropped_total",
                             "Fleet messages dropped from the outbox at fleet_outbox_limit.",
                             MetricType::Counter, "", {{"", d(s.fleetOutboxDropped)}}));
  families.push_back(Sampled("quorvane_pam_fleet_consumer_lag_messages",
                             "Messages of the fleet's stream this server has not read yet.",
                             MetricType::Gauge, "", {{"", d(f.lagMessages)}}));
  families.push_back(Sampled("quorvane_pam_fleet_consumer_lag_seconds",
                             "Age of the last fleet message read when it was read.",
                             MetricType::Gauge, "", {{"", f.lagSeconds}}));
  std::vector<std::pair<std::string, double>> skew;
  // Milliseconds become seconds, keeping the sign and the fraction: 1500 gives 1.5. Each server in
  // the map gets its own series.
  for (const auto& [server, ms] : f.skewMs)
    skew.emplace_back(server, static_cast<double>(ms) / 1e3);
  families.push_back(Sampled("quorvane_pam_fleet_clock_skew_seconds",
                             "By how much a server's origin times ran ahead of the stream's "
                             "time stamps in its latest message (over 60: check its NTP).",
                             MetricType::Gauge, "server", skew));
}

}  // namespace

std::string Metrics::Expose() {
  std::optional<MetricsSample> sample;
  {
    // Held while sampling: the sampler's owner may be going.
    MutexLock held(mu_);
    if (sampler_) sample = sampler_();
  }
  if (sample) {
    // The gauge must be set before Collect, which copies the current values; set later, the new
    // number would not show until the next scrape.
    connections_[static_cast<size_t>(SocketKind::kAdmin)]->Set(
        static_cast<double>(sample->adminConnections));
  }
  // Without a sampler the registry's families are the whole output. The sampled ones are appended
  // to this copy and are built afresh each time, so nothing of them stays in the registry.
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  if (sample) {
    using prometheus::MetricType;
    const MetricsSample& s = *sample;
    auto d = [](uint64_t v) { return static_cast<double>(v); };
    families.push_back(Sampled(
        "quorvane_pam_stats_batches_total", "Statistics batches sent, failed and dropped.",
        MetricType::Counter, "result",
        {{"sent", d(s.statsSent)}, {"failed", d(s.statsFailed)}, {"dropped", d(s.statsDropped)}}));
    // With no breaker state in the sample the family is left out, instead of showing zero for all
    // three states.
    if (s.statsBreaker) {
      // The current state gets 1 and the others 0: half-open gives closed 0, half-open 1, open 0.
      auto is = [&s](breaker::State st) { return *s.statsBreaker == st ? 1.0 : 0.0; };
      families.push_back(
          Sampled("quorvane_pam_stats_breaker_state",
                  "State of the statistics API's circuit breaker (1 for the current state).",
                  MetricType::Gauge, "state",
                  {{"closed", is(breaker::State::kClosed)},
                   {"half-open", is(breaker::State::kHalfOpen)},
                   {"open", is(breaker::State::kOpen)}}));
    }
    families.push_back(Sampled("quorvane_pam_error_reports_total",
                               "Error reports delivered, failed and dropped.", MetricType::Counter,
                               "result",
                               {{"delivered", d(s.reportsDelivered)},
                                {"failed", d(s.reportsFailed)},
                                {"dropped", d(s.reportsDropped)}}));
    families.push_back(Sampled("quorvane_pam_store_bytes", "Bytes of the lock database's files.",
                               MetricType::Gauge, "", {{"", d(s.storeBytes)}}));
    families.push_back(Sampled(
        "quorvane_pam_store_available",
        "1 while the lock database takes writes and holds every outcome; 0 while outcomes wait "
        "in memory for it.",
        MetricType::Gauge, "", {{"", s.storeAvailable ? 1.0 : 0.0}}));
    // An empty list leaves the family out, so a scrape shows no figures for keys rather than
    // zeros.
    if (!s.keysInForce.empty()) {
      std::vector<std::pair<std::string, double>> keys;
      for (const auto& [kind, n] : s.keysInForce) keys.emplace_back(kind, d(n));
      families.push_back(Sampled("quorvane_pam_keys",
                                 "Keys in force (locks and autowhitelists that have not ended), "
                                 "by kind.",
                                 MetricType::Gauge, "kind", keys));
    }
    families.push_back(Sampled("quorvane_pam_store_outage_keys_dropped_total",
                               "Keys whose outcomes waiting in memory for the lock database were "
                               "dropped at store_outage_max_keys.",
                               MetricType::Counter, "", {{"", d(s.outageKeysDropped)}}));
    // Fleet families appear only when the sample has fleet figures; this test is what allows
    // appendFleet to read them directly.
    if (s.fleet) appendFleet(families, s);
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace qv::agent
