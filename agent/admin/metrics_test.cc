/*
 * Feeds hand-built decisions, events and samples into a Metrics object, then reads single series
 * back out of the text Expose returns. The tests each build a Metrics of their own, so counts
 * start at zero and expected totals can be summed from the calls above them. Decisions and events
 * are pushed in and add up, while store, breaker, key and fleet values appear only when a sampler
 * supplies them during Expose. The text is a snapshot, so it must be taken after the calls it
 * should reflect.
 */
#include "agent/admin/metrics.h"

#include <gtest/gtest.h>

#include <regex>

namespace qv::agent {
namespace {

using namespace std::chrono_literals;

// The value of the sample named with its labels exactly as exposed, or -1.
double Sample(const std::string& text, const std::string& series) {
  // The series is matched literally: braces, dots and the plus in a label such as "user+ip" are
  // escaped first. Anchoring at a line start keeps a longer name ending in the same text, or a "#
  // HELP" line, from matching. Labels must be given in the order the text shows them.
  std::regex line("(^|\n)" +
                  std::regex_replace(series, std::regex(R"([{}\[\]().+*?^$|\\])"), R"(\$&)") +
                  " ([-0-9.e+]+)");
  std::smatch m;
  // Group 1 is the line start, so the number is group 2. Since a missing series gives -1, an
  // expected 0 also proves that the series is exposed.
  return std::regex_search(text, m, line) ? std::stod(m[2]) : -1;
}

// Each cause in force at a refusal counts once, the outranked ones too; an allowed decision
// counts none, whatever its steps found.
TEST(MetricsTest, RefusalsCountEveryCauseInForceBesideTheReportedOne) {
  Metrics metrics;
  // Builds a decision whose locks in force are chosen apart from the reported cause, so the two
  // counter families can be told apart.
  auto decided = [](Verdict v, const Cause* reported, std::initializer_list<CauseId> locked,
                    bool listed) {
    Decision d;
    d.verdict = v;
    d.cause = reported;
    LockReport report;
    // The lock causes come first, in the kinds' order.
    for (CauseId id : locked) report.kinds[static_cast<size_t>(id)].locked = true;
    d.locks = Result<LockReport>(report);
    // The blocklist result is present even when `listed` is false: the look-up ran and found
    // nothing, which must not count as a cause.
    d.blocklist = std::optional<RBLResult>(RBLResult{listed, std::nullopt});
    return d;
  };
  const Cause* blocklist = &CauseOf(CauseId::kBlocklist);
  const Cause* userIP = &CauseOf(CauseId::kUserIPLock);
  metrics.Decided(kModulePath,
                  decided(Verdict::kRefuse, blocklist,
                          {CauseId::kUserLock, CauseId::kIPLock, CauseId::kUserIPLock}, true),
                  1ms);
  metrics.Decided(
      kModulePath,
      decided(Verdict::kRefuse, userIP, {CauseId::kUserLock, CauseId::kUserIPLock}, false), 1ms);
  metrics.Decided(kModulePath, decided(Verdict::kAllow, nullptr, {CauseId::kIPLock}, true), 1ms);
  // The FTP path decides a failed lock check as no lock: only the blocklist was in force.
  Decision failedCheck = decided(Verdict::kRefuse, blocklist, {}, true);
  // Replaces the lock report with an error, so there are no lock kinds to read and this refusal
  // may add to the blocklist cause alone.
  failedCheck.locks = Result<LockReport>(Fail(Error("get record: io")));
  metrics.Decided(kFtpPath, failedCheck, 1ms);

  const std::string text = metrics.Expose();
  // The first refusal adds one to all four causes, the second to user and user_ip, the failed
  // check to blocklist: 2, 1, 2, 2. The refusals count the reported cause alone, blocklist twice
  // and user_ip once. The zeros for user and ip require those series to be shown before their
  // first refusal.
  const struct {
    std::string cause;
    double causes, refusals;
  } want[] = {{"user", 2, 0}, {"ip", 1, 0}, {"user_ip", 2, 1}, {"blocklist", 2, 2}};
  for (const auto& w : want) {
    EXPECT_EQ(Sample(text, "quorvane_pam_refusal_causes_total{cause=\"" + w.cause + "\"}"),
              w.causes)
        << w.cause;
    EXPECT_EQ(Sample(text, "quorvane_pam_refusals_total{cause=\"" + w.cause + "\"}"), w.refusals)
        << w.cause;
  }
}

TEST(MetricsTest, DecisionsCountByTypeOutcomeCauseAndStep) {
  Metrics metrics;
  auto refused = [](CauseId id) {
    Decision d;
    d.verdict = Verdict::kRefuse;
    d.cause = &CauseOf(id);
    d.iplist = Result<bool>(false);
    return d;
  };
  Decision white;
  white.iplist = Result<bool>(true);
  Decision failedQuery;
  failedQuery.iplist = Result<bool>(Fail(Error("dial unix: refused")));
  Decision listed = refused(CauseId::kBlocklist);
  listed.blocklist = std::optional<RBLResult>(RBLResult{true, std::nullopt});
  // The IP-list result is left unset here, so this decision adds to none of the query verdicts.
  Decision timedOut;
  timedOut.blocklist = std::optional<RBLResult>(
      RBLResult{false, Error("lookup: i/o timeout", kind::kTimeout, 0, true)});

  metrics.Decided(kModulePath, refused(CauseId::kUserIPLock), 2ms);
  metrics.Decided(kModulePath, refused(CauseId::kUserLock), 2ms);
  metrics.Decided(kFtpPath, refused(CauseId::kIPLock), 2ms);
  metrics.Decided(kModulePath, listed, 2ms);
  metrics.Decided(kModulePath, white, 20us);
  metrics.Decided(kModulePath, failedQuery, 3s);
  metrics.Decided(kModulePath, timedOut, 1ms);
  metrics.Reported("failed");
  metrics.Recorded(false);
  metrics.Recorded(false);
  metrics.Recorded(true);
  metrics.ConnectionOpened(SocketKind::kModule);
  metrics.ConnectionOpened(SocketKind::kModule);
  metrics.ConnectionClosed(SocketKind::kModule);

  const std::string text = metrics.Expose();
  // Seven decisions: three refusals and three allowed on the module path, one refusal on the FTP
  // path. The four refusals carry a false IP-list answer, hence not_white 4. Buckets are
  // cumulative: only the 20us decision fits under 0.0001 s, and all but the 3s one under 2.5 s,
  // giving 6. Reported and Recorded leave the duration count at 7.
  const struct {
    std::string series;
    double value;
  } want[] = {
      {R"(quorvane_pam_requests_total{outcome="refused",type="check"})", 3},
      {R"(quorvane_pam_requests_total{outcome="refused",type="ftp"})", 1},
      {R"(quorvane_pam_requests_total{outcome="allowed",type="check"})", 3},
      {R"(quorvane_pam_requests_total{outcome="recorded",type="failed"})", 1},
      {R"(quorvane_pam_refusals_total{cause="user_ip"})", 1},
      {R"(quorvane_pam_refusals_total{cause="user"})", 1},
      {R"(quorvane_pam_refusals_total{cause="ip"})", 1},
      {R"(quorvane_pam_refusals_total{cause="blocklist"})", 1},
      {R"(quorvane_pam_iplist_queries_total{verdict="white"})", 1},
      {R"(quorvane_pam_iplist_queries_total{verdict="not_white"})", 4},
      {R"(quorvane_pam_iplist_queries_total{verdict="error"})", 1},
      {R"(quorvane_pam_blocklist_listed_total)", 1},
      {R"(quorvane_pam_blocklist_checks_total{outcome="success"})", 1},
      {R"(quorvane_pam_blocklist_checks_total{outcome="timeout"})", 1},
      {R"(quorvane_pam_recorded_total{result="failure"})", 2},
      {R"(quorvane_pam_recorded_total{result="success"})", 1},
      {R"(quorvane_pam_connections_open{socket="module"})", 1},
      {R"(quorvane_pam_decision_duration_seconds_count)", 7},
      {R"(quorvane_pam_decision_duration_seconds_bucket{le="0.0001"})", 1},
      {R"(quorvane_pam_decision_duration_seconds_bucket{le="2.5"})", 6},
  };
  for (const auto& w : want) EXPECT_EQ(Sample(text, w.series), w.value) << w.series << "\n" << text;
  EXPECT_EQ(text.find("quorvane_pam_store_bytes"), std::string::npos) << "no sampler, no samples";
}

TEST(MetricsTest, TheSamplerOfTheServingOwnerIsReadAtEachExposition) {
  Metrics metrics;
  // Only the addresses matter: they serve as two distinct owner identities.
  int first = 0, second = 0;
  metrics.SetSampler(&first, [] {
    MetricsSample s;
    s.statsSent = 4;
    s.statsBreaker = breaker::State::kOpen;
    s.reportsDropped = 2;
    s.storeBytes = 4096;
    s.storeAvailable = false;
    s.outageKeysDropped = 3;
    s.adminConnections = 1;
    s.keysInForce = {{"user", 2}, {"user+ip", 0}, {"autowhitelist", 5}};
    return s;
  });
  std::string text = metrics.Expose();
  EXPECT_EQ(Sample(text, R"(quorvane_pam_stats_batches_total{result="sent"})"), 4) << text;
  // The state is spread over one series per state, 1 for the current one and 0 for the others.
  EXPECT_EQ(Sample(text, R"(quorvane_pam_stats_breaker_state{state="open"})"), 1);
  EXPECT_EQ(Sample(text, R"(quorvane_pam_stats_breaker_state{state="closed"})"), 0);
  EXPECT_EQ(Sample(text, R"(quorvane_pam_error_reports_total{result="dropped"})"), 2);
  EXPECT_EQ(Sample(text, "quorvane_pam_store_bytes"), 4096);
  EXPECT_EQ(Sample(text, "quorvane_pam_store_available"), 0);
  EXPECT_EQ(Sample(text, "quorvane_pam_store_outage_keys_dropped_total"), 3);
  EXPECT_EQ(Sample(text, R"(quorvane_pam_connections_open{socket="admin"})"), 1);
  EXPECT_EQ(Sample(text, R"(quorvane_pam_keys{kind="user"})"), 2);
  EXPECT_EQ(Sample(text, R"(quorvane_pam_keys{kind="user+ip"})"), 0);
  EXPECT_EQ(Sample(text, R"(quorvane_pam_keys{kind="autowhitelist"})"), 5);

  // A successor's sampler replaces it; the retiring owner's clearing leaves the successor's.
  metrics.SetSampler(&second, [] { return MetricsSample{}; });
  // The owner no longer matches, so this must change nothing; otherwise a retiring generation
  // would blank its successor's values.
  metrics.ClearSampler(&first);
  text = metrics.Expose();
  // A default sample still exposes the store series, 0 bytes and available, whereas an unset
  // breaker state and an empty key list leave their families out.
  EXPECT_EQ(Sample(text, "quorvane_pam_store_bytes"), 0);
  EXPECT_EQ(Sample(text, "quorvane_pam_store_available"), 1);
  EXPECT_EQ(text.find("quorvane_pam_stats_breaker_state"), std::string::npos);
  EXPECT_EQ(text.find("quorvane_pam_keys"), std::string::npos) << "not counted, not shown";
  metrics.ClearSampler(&second);
  EXPECT_EQ(metrics.Expose().find("quorvane_pam_store_bytes"), std::string::npos);
}

// The fleet's families appear only while it runs, every drop reason with its count.
TEST(MetricsTest, FleetFamiliesWhileTheFleetRuns) {
  Metrics metrics;
  int owner = 0;
  metrics.SetSampler(&owner, [] { return MetricsSample{}; });
  // Searching for the bare prefix covers the outbox series too: their fields are plain zeros in
  // this sample, yet must stay hidden without fleet statistics.
  EXPECT_EQ(metrics.Expose().find("quorvane_pam_fleet_"), std::string::npos);
  metrics.SetSampler(&owner, [] {
    MetricsSample s;
    fleet::FleetService::Stats f;
    f.published = 7;
    f.acknowledged = 6;
    f.applied = 5;
    // Only one reason is set; the too_old check below expects 0, so reasons without drops must be
    // listed as well.
    f.dropped[static_cast<size_t>(fleet::DropReason::kForged)] = 2;
    f.lagMessages = 3;
    f.lagSeconds = 0.5;
    // Skew is held in milliseconds per server and exposed in seconds: 90'000 becomes 90.
    f.skewMs = {{"b", 90'000}};
    s.fleet = f;
    s.fleetOutboxDepth = 1;
    s.fleetOutboxDropped = 4;
    return s;
  });
  const std::string text = metrics.Expose();
  EXPECT_EQ(Sample(text, R"(quorvane_pam_fleet_messages_total{result="published"})"), 7) << text;
  EXPECT_EQ(Sample(text, R"(quorvane_pam_fleet_messages_total{result="acknowledged"})"), 6);
  EXPECT_EQ(Sample(text, R"(quorvane_pam_fleet_messages_total{result="applied"})"), 5);
  EXPECT_EQ(Sample(text, R"(quorvane_pam_fleet_dropped_total{reason="forged"})"), 2);
  EXPECT_EQ(Sample(text, R"(quorvane_pam_fleet_dropped_total{reason="too_old"})"), 0);
  EXPECT_EQ(Sample(text, "quorvane_pam_fleet_outbox_depth"), 1);
  EXPECT_EQ(Sample(text, "quorvane_pam_fleet_outbox_dropped_total"), 4);
  EXPECT_EQ(Sample(text, "quorvane_pam_fleet_consumer_lag_messages"), 3);
  EXPECT_EQ(Sample(text, "quorvane_pam_fleet_consumer_lag_seconds"), 0.5);
  EXPECT_EQ(Sample(text, R"(quorvane_pam_fleet_clock_skew_seconds{server="b"})"), 90);
  metrics.ClearSampler(&owner);
}

}  // namespace
}  // namespace qv::agent
