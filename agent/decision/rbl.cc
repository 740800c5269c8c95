/*
 * Asks DNS blocklist zones about an address by looking up its reversed form under each zone, and
 * can keep the outcome in a cache. A check walks the zones in order under one deadline until one
 * answers without an error, either blocking the calling thread or through callbacks on a loop.
 * Both ways use the same cache and the same code for judging an answer and turning it into an
 * entry. Separately, outcomes are counted in shared atomic counters, and a background thread logs
 * their growth.
 */
#include "agent/decision/rbl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <variant>

#include "platform/cache/arc_cache.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::nanoseconds kDefaultEntryTimeout = 60s;

// The answer of one zone for one address.
struct ZoneResult {
  std::string Address;
  bool Listed = false;
  std::string Text;  // the first TXT record of a listed name
  bool Error = false;
  std::optional<qv::Error> ErrorType;
};

// The bytes of an IPv4 (4) or IPv6 (16) address text; none when the text is no address.
std::optional<std::vector<uint8_t>> ParseIP(std::string_view text) {
  std::string s(text);
  std::array<uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
    return std::vector<uint8_t>(buf.begin(), buf.begin() + 4);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) {
    return std::vector<uint8_t>(buf.begin(), buf.end());
  }
  return std::nullopt;
}

// Goes by the end of the message, not by the error's kind. Metrics, cache entries and statistics
// all use this to treat not-found as an answer.
bool IsNoSuchHost(const Error& err) {
  const std::string& m = err.message();
  return m.size() >= dns::kNoSuchHost.size() && m.ends_with(dns::kNoSuchHost);
}

// 127.255.255.0/24: the blocklist's "query refused" and "rate-limited" answers.
bool IsRefusal(std::string_view addr) { return addr.starts_with("127.255.255."); }

// What one zone's address answer for `name` means: listed when the name has an address record,
// a failure when the look-up failed or the blocklist refused the query.
void ReadAddresses(const std::string& name, const Result<std::vector<std::string>>& addrs,
                   bool refusalIsListing, ZoneResult& res) {
  if (!addrs) {
    res.Error = true;
    res.ErrorType = addrs.error();
    return;
  }
  if (!refusalIsListing && !addrs->empty() &&
      std::all_of(addrs->begin(), addrs->end(),
                  [](const std::string& a) { return IsRefusal(a); })) {
    // Taken as a listing, a refusal would refuse every client.
    res.Error = true;
    res.ErrorType =
        Errorf("lookup {}: the blocklist refused the query (answer {})", name, addrs->front());
    return;
  }
  res.Listed = !addrs->empty();
}

// Asks one zone about one reversed address; the TXT record of a listed name is only
// informative, its failure is ignored.
void query(SteadyClock::time_point deadline, const dns::Resolver& nameserver,
           const std::string& zone, const std::string& reversed, bool refusalIsListing,
           ZoneResult& res) {
  std::string name = fmt::format("{}.{}", reversed, zone);
  ReadAddresses(name, nameserver.LookupHost(name, deadline), refusalIsListing, res);
  if (res.Listed) {
    Result<std::vector<std::string>> txt = nameserver.LookupTXT(name, deadline);
    if (txt && !txt->empty()) res.Text = txt->front();
  }
}

// One zone's answer for `ip`; none when `ip` is no address.
std::optional<ZoneResult> rblLookupIP(SteadyClock::time_point deadline,
                                      const dns::Resolver& nameserver, const std::string& zone,
                                      std::string_view ip, bool refusalIsListing) {
  std::optional<std::vector<uint8_t>> bytes = ParseIP(ip);
  if (!bytes) return std::nullopt;
  ZoneResult res;
  res.Address = std::string(ip);
  query(deadline, nameserver, zone, ReverseIP(*bytes), refusalIsListing, res);
  return res;
}

// A failed check as the cache keeps it; the failure is handed out to the first caller only.
struct rblError {
  explicit rblError(qv::Error e) : err(std::move(e)) {}
  qv::Error err;
  // Cached copies of the entry share this object through its pointer, so the flag holds for all of
  // them.
  std::atomic<bool> once{false};
};

// A cache entry: listed (true), not listed (false) or a failure.
using Entry = std::variant<bool, std::shared_ptr<rblError>>;
using Cache = cache::ARCCache<std::string, Entry>;

// The uncached check on a resolver that outlives it.
// A zone look-up's outcome as the metrics count it: not found is an answer, not a failure.
ZoneOutcome OutcomeOf(const ZoneResult& res) {
  // Not-found is sorted out before the time-out and error cases, because ReadAddresses stores it
  // as an error like any other failure.
  if (!res.Error) return res.Listed ? ZoneOutcome::kListed : ZoneOutcome::kNotListed;
  if (!res.ErrorType) return ZoneOutcome::kError;
  const Error& err = *res.ErrorType;
  if (IsNoSuchHost(err)) return ZoneOutcome::kNotListed;
  if (HasKind(err, dns::kDnsError) && IsTimeout(err)) return ZoneOutcome::kTimeout;
  return ZoneOutcome::kError;
}

// Addresses no zone is asked about.
bool NeverAsked(std::string_view ip) { return ip.empty() || ip == "127.0.0.1"; }

// Stops at the clock's largest time point, since a huge timeout added to the current time would
// overflow. Comparing with the difference keeps the test itself from overflowing.
SteadyClock::time_point DeadlineAfter(SteadyClock::time_point now,
                                      std::chrono::nanoseconds timeout) {
  return timeout >= SteadyClock::time_point::max() - now
             ? SteadyClock::time_point::max()
             : now + std::chrono::duration_cast<SteadyClock::duration>(timeout);
}

// The deadline is taken once, so time spent on a slow zone is gone for the later ones. Each
// failure replaces the one before: a refusing zone followed by a not-found one yields not-found.
RBLResult checkRBL(const dns::Resolver& resolver, const std::vector<std::string>& zones,
                   std::string_view ip, std::chrono::nanoseconds timeout, bool refusalIsListing,
                   const ZoneObserver& observe = {}) {
  if (NeverAsked(ip)) return {};
  auto deadline = DeadlineAfter(SteadyClock::now(), timeout);
  std::optional<Error> last;
  for (const std::string& zone : zones) {
    std::optional<ZoneResult> res = rblLookupIP(deadline, resolver, zone, ip, refusalIsListing);
    if (!res) continue;
    if (observe) observe(zone, OutcomeOf(*res));
    if (!res->Error) return {true, std::nullopt};
    last = res->ErrorType;
  }
  return {false, last};
}

// Check and CheckOnLoop differ in how they wait for DNS; both build entries with entryFor and read
// them with Answer. The loop callbacks hold a plain pointer to the checker, so it must outlive
// each check it has started on a loop.
class rbl final : public RBL {
 public:
  rbl(RBLConfig c, const Clock& clock) : cfg(std::move(c)), resolver(cfg.ResolverAddr) {
    // A null `cache` is how the other methods know that caching is off. A missing not-listed or
    // error lifetime falls back to 60 s instead of turning it off.
    if (cfg.CacheSize <= 0 || cfg.CacheInRBLTimeout <= std::chrono::nanoseconds::zero()) return;
    if (cfg.CacheNotInRBLTimeout < 1ns) cfg.CacheNotInRBLTimeout = kDefaultEntryTimeout;
    if (cfg.CacheErrorTimeout < 1ns) cfg.CacheErrorTimeout = kDefaultEntryTimeout;
    cache =
        std::make_unique<Cache>(static_cast<size_t>(cfg.CacheSize), clock, cfg.CacheInRBLTimeout);
  }

  bool AnsweredWithoutAsking(std::string_view ip) override {
    if (NeverAsked(ip) || cfg.RBLServers.empty()) return true;
    // This is a hint: the entry can expire before Check runs, which then asks the zones after all.
    return cache && cache->Contains(std::string(ip));
  }

  RBLResult Check(std::string_view ip) override {
    if (!cache) {
      return checkRBL(resolver, cfg.RBLServers, ip, cfg.RequestTimeout, cfg.RefusalIsListing,
                      cfg.OnZone);
    }
    // Even the caller that loads the entry is answered from it, so a not-found error is already
    // dropped here. It reaches callers only when caching is off.
    return Answer(cache->Get(std::string(ip), [this](const std::string& key) {
      return entryFor(checkRBL(resolver, cfg.RBLServers, key, cfg.RequestTimeout,
                               cfg.RefusalIsListing, cfg.OnZone));
    }));
  }

  // The parameter hides the member of the same name, so the zones are asked through the loop's
  // resolver. Two of these running at once for one uncached address each walk the zones, because
  // the entry is stored only at the end.
  void CheckOnLoop(dns::LoopResolver& resolver, std::string ip,
                   std::function<void(RBLResult)> done) override {
    if (NeverAsked(ip)) {
      done({});
      return;
    }
    if (cache) {
      if (std::optional<Entry> entry = cache->GetIfPresent(ip)) {
        done(Answer(*entry));
        return;
      }
    }
    auto walk = std::make_shared<ZoneWalk>();
    walk->reversed = ParseIP(ip).transform([](const auto& bytes) { return ReverseIP(bytes); });
    walk->ip = std::move(ip);
    // Read from the loop resolver's clock, not from the steady clock checkRBL uses, so that a loop
    // on a manual clock does not mix two times.
    walk->deadline = DeadlineAfter(resolver.clock().Monotonic(), cfg.RequestTimeout);
    walk->done = std::move(done);
    askNextZone(resolver, std::move(walk));
  }

 private:
  // A check on a loop: the zones asked one after another, as checkRBL asks them.
  struct ZoneWalk {
    std::string ip;
    std::optional<std::string> reversed;  // none: `ip` is no address, and no zone is asked
    size_t next = 0;                      // the zone to ask next
    SteadyClock::time_point deadline;
    std::optional<Error> last;
    std::function<void(RBLResult)> done;
  };

  // Starts one look-up; its callbacks keep the walk alive by shared pointer and return here
  // through zoneAnswered. When the text is no address the walk ends at once, with no error set.
  void askNextZone(dns::LoopResolver& resolver, std::shared_ptr<ZoneWalk> walk) {
    if (!walk->reversed || walk->next == cfg.RBLServers.size()) {
      walked(*walk, RBLResult{false, walk->last});
      return;
    }
    const std::string& zone = cfg.RBLServers[walk->next];
    std::string name = fmt::format("{}.{}", *walk->reversed, zone);
    resolver.LookupHost(
        name, walk->deadline,
        [this, &resolver, walk, name](Result<std::vector<std::string>> addrs) mutable {
          auto res = std::make_shared<ZoneResult>();
          res->Address = walk->ip;
          ReadAddresses(name, addrs, cfg.RefusalIsListing, *res);
          if (!res->Listed) {
            zoneAnswered(resolver, std::move(walk), *res);
            return;
          }
          resolver.LookupTXT(name, walk->deadline,
                             [this, &resolver, walk, res](Result<std::vector<std::string>> txt) {
                               if (txt && !txt->empty()) res->Text = txt->front();
                               zoneAnswered(resolver, walk, *res);
                             });
        });
  }

  void zoneAnswered(dns::LoopResolver& resolver, std::shared_ptr<ZoneWalk> walk,
                    const ZoneResult& res) {
    // `next` still points at the zone that has just answered, so the observer must be told before
    // it is increased below.
    if (cfg.OnZone) cfg.OnZone(cfg.RBLServers[walk->next], OutcomeOf(res));
    if (!res.Error) {
      walked(*walk, RBLResult{true, std::nullopt});
      return;
    }
    walk->last = res.ErrorType;
    ++walk->next;
    askNextZone(resolver, std::move(walk));
  }

  // The end of a check on a loop: cached as a check by Check is.
  void walked(ZoneWalk& walk, RBLResult r) {
    if (!cache) {
      walk.done(std::move(r));
      return;
    }
    Cache::Loaded loaded = entryFor(r);
    cache->Set(walk.ip, loaded.value, loaded.ttl);
    // Answering from the entry just stored spends the failure's single report on this caller;
    // later hits get no error.
    walk.done(Answer(loaded.value));
  }

  // What a check answers from a cache entry: a failure goes to its first caller only.
  static RBLResult Answer(const Entry& entry) {
    if (const bool* listed = std::get_if<bool>(&entry)) return {*listed, std::nullopt};
    const std::shared_ptr<rblError>& failed = std::get<std::shared_ptr<rblError>>(entry);
    // exchange returns the old value, so of several threads arriving together exactly one sees
    // false and gets the error.
    if (!failed->once.exchange(true)) return {false, failed->err};
    return {false, std::nullopt};
  }

  // Not-found is tested before other errors, so an address that no zone lists is kept as false for
  // the not-listed lifetime. The last line takes results without an error, such as that of a text
  // that is no address.
  Cache::Loaded entryFor(const RBLResult& r) const {
    if (r.listed) return {true, cfg.CacheInRBLTimeout};
    if (r.error && IsNoSuchHost(*r.error)) return {false, cfg.CacheNotInRBLTimeout};
    if (r.error) return {std::make_shared<rblError>(*r.error), cfg.CacheErrorTimeout};
    return {false, cfg.CacheNotInRBLTimeout};
  }

  // constant after construction
  RBLConfig cfg;
  std::unique_ptr<Cache> cache;  // none when caching is off
  // Keeps the DNS channels of all checks alive; safe for concurrent look-ups.
  dns::Resolver resolver;
};

}  // namespace

std::unique_ptr<RBL> NewRBL(RBLConfig cfg, const Clock& clock) {
  return std::make_unique<rbl>(std::move(cfg), clock);
}

RBLResult CheckRBL(const std::string& nameserver, const std::vector<std::string>& zones,
                   std::string_view ip, std::chrono::nanoseconds timeout,
                   const dns::ResolverOptions& options, bool refusalIsListing) {
  dns::Resolver resolver(nameserver, options);
  return checkRBL(resolver, zones, ip, timeout, refusalIsListing);
}

std::vector<RBLZoneResult> CheckRBLZones(const std::string& nameserver,
                                         const std::vector<std::string>& zones, std::string_view ip,
                                         std::chrono::nanoseconds timeout,
                                         const dns::ResolverOptions& options,
                                         bool refusalIsListing) {
  std::vector<RBLZoneResult> out;
  if (ip.empty() || ip == "127.0.0.1") return out;
  auto now = SteadyClock::now();
  auto deadline = timeout >= SteadyClock::time_point::max() - now
                      ? SteadyClock::time_point::max()
                      : now + std::chrono::duration_cast<SteadyClock::duration>(timeout);
  dns::Resolver resolver(nameserver, options);
  for (const std::string& zone : zones) {
    std::optional<ZoneResult> res = rblLookupIP(deadline, resolver, zone, ip, refusalIsListing);
    // The text is the same for each zone, so if it does not parse for one it parses for none.
    if (!res) break;
    out.push_back({zone, !res->Error, res->Text, res->ErrorType});
  }
  return out;
}

std::string ReverseIP(std::span<const uint8_t> ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix)) {
    ip = ip.subspan(12);
  }
  if (ip.size() == 4) return fmt::format("{}.{}.{}.{}", ip[3], ip[2], ip[1], ip[0]);
  if (ip.size() != 16) return {};
  std::string out;
  out.reserve(63);
  // Runs from the last byte to the first, low digit before high, so a last byte of 0xab starts the
  // name with b.a.
  for (size_t i = ip.size(); i-- > 0;) {
    if (!out.empty()) out += '.';
    out += text::HexDigit(ip[i]);
    out += '.';
    out += text::HexDigit(ip[i] >> 4);
  }
  return out;
}

// Only the error counts, so listed and not listed are both successes, and so is a cached failure
// whose error was withheld. Time-outs get no log line here and show up in the periodic report.
void AccountRBLOutcome(RBLCheckStats& stats, const RBLResult& r) {
  if (!r.error || IsNoSuchHost(*r.error)) {
    stats.Success.fetch_add(1);
  } else if (HasKind(*r.error, dns::kDnsError) && IsTimeout(*r.error)) {
    stats.Timeout.fetch_add(1);
  } else {
    stats.Errors.fetch_add(1);
    log::Error(fmt::format("RBL check: {}", *r.error), {{"error", *r.error}});
  }
}

RBLStatsLogger::RBLStatsLogger(RBLCheckStats& stats, TaskGuard guard, const Clock& clock,
                               std::chrono::nanoseconds period)
    : stats_(stats), clock_(clock), period_(period) {
  // Started in the body, once the members the thread reads are initialised.
  thread_ = std::thread(
      [this, guard = std::move(guard)] { RunGuarded(guard, [this] { ServeLogRBLStat(); }); });
}

RBLStatsLogger::~RBLStatsLogger() { Stop(); }

void RBLStatsLogger::Stop() {
  // The wake-up must come before the join, or the join would last until the period ends and
  // beyond. After the first join the thread is no longer joinable, so a second call skips it.
  stop_.Notify();
  if (thread_.joinable()) thread_.join();
}

void RBLStatsLogger::ServeLogRBLStat() {
  int64_t prev_success = 0, prev_timeout = 0, prev_errors = 0;
  for (;;) {
    const bool stopped = clock_.WaitUntil(
        clock_.Monotonic() + std::chrono::duration_cast<Clock::MonoTime::duration>(period_), stop_);
    // Read after the wait, so the last round, woken by Stop, still takes in what was counted since
    // the previous one.
    int64_t success = stats_.Success.load();
    int64_t timeout = stats_.Timeout.load();
    int64_t errors = stats_.Errors.load();
    int64_t d_success = success - prev_success;
    int64_t d_timeout = timeout - prev_timeout;
    int64_t d_errors = errors - prev_errors;
    // Growth of successes alone is not logged. Going from 10, 1, 0 to 14, 3, 0 logs success=4
    // timeout=2 errors=0.
    if (d_timeout > 0 || d_errors > 0) {
      log::Warn(fmt::format("RBL Check requests stats: success={} timeout={} errors={}", d_success,
                            d_timeout, d_errors),
                {{"fingerprint", log::Value::Strings{"RBLCheckStatsHasErrors"}},
                 {"success", d_success},
                 {"timeout", d_timeout},
                 {"errors", d_errors}});
    }
    // Moved on even when nothing was logged, so a report covers its own period and not the quiet
    // ones before it.
    prev_success = success;
    prev_timeout = timeout;
    prev_errors = errors;
    if (stopped) return;
  }
}

}  // namespace qv::agent
