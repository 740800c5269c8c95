#include "agent/decision/decision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::agent {
namespace {

// Answers as configured and notes what was asked.
class FakeSources : public DecisionSources {
 public:
  // The bit of `bits` that stands for the fleet's lock of the address.
  static constexpr int kFleet = 8;
  std::optional<Error> iplistError;
  bool white = false;
  std::optional<Error> lockError;
  // Lock kinds in force, as a sum of their kCauses bits: 1 user, 2 IP, 4 user-IP.
  int bits = 0;
  enum class Blocklist { kOff, kNotListed, kListed, kListedWithError } blocklist = Blocklist::kOff;

  // One entry per call, in call order; an empty argument still leaves its separating space.
  std::vector<std::string> asked;

  Result<bool> QueryIplist(std::string_view ip) override {
    asked.push_back("iplist " + std::string(ip));
    if (iplistError) return Fail(*iplistError);
    return white;
  }
  Result<LockReport> CheckLocks(std::string_view ip, std::string_view user) override {
    asked.push_back("locks " + std::string(ip) + " " + std::string(user));
    if (lockError) return Fail(*lockError);
    LockReport report;
    for (size_t i = 0; i < kLockKindCount; ++i) {
      report.kinds[i].looked = true;
      report.kinds[i].locked = (bits & kLockKinds[i].bit) != 0;
    }
    report.fleetLooked = true;
    if ((bits & kFleet) != 0) report.fleetLock = fleet::FleetRecord::InForce{1, "a"};
    return report;
  }
  std::optional<RBLResult> CheckBlocklist(std::string_view ip) override {
    asked.push_back("blocklist " + std::string(ip));
    switch (blocklist) {
      case Blocklist::kOff:
        return std::nullopt;
      case Blocklist::kNotListed:
        return RBLResult{};
      case Blocklist::kListed:
        return RBLResult{true, std::nullopt};
      case Blocklist::kListedWithError:
        return RBLResult{true, Error("zone b: i/o timeout")};
    }
    return std::nullopt;
  }
};

using Blocklist = FakeSources::Blocklist;
constexpr std::string_view kIP = "192.0.2.7";
constexpr std::string_view kUser = "alice";

// The causes in force, and the one each front end reports: the module check lets the
// blocklist win and ranks the pair above the address above the user; the FTP proxy ranks the
// user first and asks the blocklist only when no lock is in force.
TEST(DecideTest, EachPathReportsItsCauseByItsPrecedence) {
  struct Case {
    int bits;
    Blocklist blocklist;
    std::optional<CauseId> module, ftp;
    bool ftpAsksBlocklist;
  };
  const Case cases[] = {
      {0, Blocklist::kOff, {}, {}, true},
      {0, Blocklist::kNotListed, {}, {}, true},
      {1, Blocklist::kOff, CauseId::kUserLock, CauseId::kUserLock, false},
      {2, Blocklist::kNotListed, CauseId::kIPLock, CauseId::kIPLock, false},
      {4, Blocklist::kOff, CauseId::kUserIPLock, CauseId::kUserIPLock, false},
      {1 + 2, Blocklist::kOff, CauseId::kIPLock, CauseId::kUserLock, false},
      {1 + 4, Blocklist::kNotListed, CauseId::kUserIPLock, CauseId::kUserLock, false},
      {2 + 4, Blocklist::kOff, CauseId::kUserIPLock, CauseId::kIPLock, false},
      {1 + 2 + 4, Blocklist::kNotListed, CauseId::kUserIPLock, CauseId::kUserLock, false},
      {0, Blocklist::kListed, CauseId::kBlocklist, CauseId::kBlocklist, true},
      {0, Blocklist::kListedWithError, CauseId::kBlocklist, CauseId::kBlocklist, true},
      {1, Blocklist::kListed, CauseId::kBlocklist, CauseId::kUserLock, false},
      {1 + 2 + 4, Blocklist::kListed, CauseId::kBlocklist, CauseId::kUserLock, false},
      {4, Blocklist::kListed, CauseId::kBlocklist, CauseId::kUserIPLock, false},
      // The fleet's lock ranks last everywhere; on FTP the blocklist is still asked beside it.
      {8, Blocklist::kOff, CauseId::kFleetIPLock, CauseId::kFleetIPLock, true},
      {8, Blocklist::kNotListed, CauseId::kFleetIPLock, CauseId::kFleetIPLock, true},
      {8, Blocklist::kListed, CauseId::kBlocklist, CauseId::kBlocklist, true},
      {8 + 1, Blocklist::kOff, CauseId::kUserLock, CauseId::kUserLock, false},
      {8 + 2, Blocklist::kNotListed, CauseId::kIPLock, CauseId::kIPLock, false},
      {8 + 4, Blocklist::kOff, CauseId::kUserIPLock, CauseId::kUserIPLock, false},
  };
  for (const Case& c : cases) {
    for (const DecisionPath* path : {&kModulePath, &kFtpPath}) {
      FakeSources src;
      src.bits = c.bits;
      src.blocklist = c.blocklist;
      Decision d = Decide(*path, src, kIP, kUser);
      const std::optional<CauseId> want = path == &kModulePath ? c.module : c.ftp;
      const std::string where = std::string(path->name) + " bits=" + std::to_string(c.bits) +
                                " blocklist=" + std::to_string(static_cast<int>(c.blocklist));
      if (!want) {
        EXPECT_EQ(d.verdict, Verdict::kAllow) << where;
        EXPECT_EQ(d.cause, nullptr) << where;
        EXPECT_EQ(d.message, "") << where;
      } else {
        ASSERT_EQ(d.verdict, Verdict::kRefuse) << where;
        EXPECT_EQ(d.cause->id, *want) << where;
        EXPECT_EQ(d.message, std::string(path->messagePrefix) + CauseMessage(*d.cause, kUser, kIP))
            << where;
      }
      const bool asksBlocklist = path == &kModulePath || c.ftpAsksBlocklist;
      EXPECT_EQ(d.blocklist.has_value(), asksBlocklist) << where;
      EXPECT_EQ(src.asked.size(), asksBlocklist ? 3u : 2u) << where;
    }
  }
}

// The texts the front ends see, word for word: the FTP proxy's carry its prefix.
TEST(DecideTest, MessagesOfBothPaths) {
  struct Case {
    int bits;
    Blocklist blocklist;
    std::string_view message;
  };
  const Case cases[] = {
      {1, Blocklist::kOff,
       "[QVN_UL] The account alice has been temporarily locked by Zentrok PAM(192.0.2.7)"},
      {2, Blocklist::kOff, "[QVN_IPL] The IP 192.0.2.7 has been locked by Zentrok PAM"},
      {4, Blocklist::kOff,
       "[QVN_IPUL] The account alice has been locked for the attacker IP 192.0.2.7"},
      {0, Blocklist::kListed, "[QVN_RBL] The IP 192.0.2.7 has been locked due to Zentrok RBL"},
      {8, Blocklist::kOff,
       "[QVN_FIL] The IP 192.0.2.7 has been locked across the fleet by Zentrok PAM"},
  };
  for (const Case& c : cases) {
    FakeSources module, ftp;
    module.bits = ftp.bits = c.bits;
    module.blocklist = ftp.blocklist = c.blocklist;
    EXPECT_EQ(Decide(kModulePath, module, kIP, kUser).message, c.message);
    EXPECT_EQ(Decide(kFtpPath, ftp, kIP, kUser).message,
              "pam_zentrok(cpanel_ftp_auth:auth): " + std::string(c.message));
  }
  // Braces in a user name are text, not format.
  FakeSources src;
  src.bits = 1;
  EXPECT_EQ(Decide(kModulePath, src, kIP, "{user}{}").message,
            "[QVN_UL] The account {user}{} has been temporarily locked by Zentrok PAM(192.0.2.7)");
}

TEST(DecideTest, WhiteAddressSkipsEveryCheckOnBothPaths) {
  for (const DecisionPath* path : {&kModulePath, &kFtpPath}) {
    FakeSources src;
    src.white = true;
    src.bits = 7 + FakeSources::kFleet;
    src.blocklist = Blocklist::kListed;
    Decision d = Decide(*path, src, kIP, kUser);
    EXPECT_EQ(d.verdict, Verdict::kAllow) << path->name;
    EXPECT_EQ(src.asked, std::vector<std::string>{"iplist 192.0.2.7"}) << path->name;
    EXPECT_FALSE(d.locks.has_value());
  }
}

// Outside parties never refuse by failing; a failed lock check is the module's internal error
// and the FTP proxy's "no lock".
TEST(DecideTest, FailuresOfTheSources) {
  for (const DecisionPath* path : {&kModulePath, &kFtpPath}) {
    FakeSources src;
    src.iplistError = Error("dial unix: connection refused");
    src.bits = 2;
    Decision d = Decide(*path, src, kIP, kUser);
    ASSERT_EQ(d.verdict, Verdict::kRefuse) << path->name;
    EXPECT_EQ(d.cause->id, CauseId::kIPLock);
    ASSERT_TRUE(d.iplist.has_value());
    EXPECT_FALSE(d.iplist->has_value());
  }

  FakeSources module;
  module.lockError = Error("read user record: get record: injected");
  module.blocklist = Blocklist::kListed;
  Decision d = Decide(kModulePath, module, kIP, kUser);
  EXPECT_EQ(d.verdict, Verdict::kInternalError);
  EXPECT_FALSE(d.blocklist.has_value());  // no reply would carry its answer

  for (Blocklist b : {Blocklist::kListed, Blocklist::kNotListed}) {
    FakeSources ftp;
    ftp.lockError = Error("read user record: get record: injected");
    ftp.blocklist = b;
    d = Decide(kFtpPath, ftp, kIP, kUser);
    if (b == Blocklist::kListed) {
      ASSERT_EQ(d.verdict, Verdict::kRefuse);
      EXPECT_EQ(d.cause->id, CauseId::kBlocklist);
    } else {
      EXPECT_EQ(d.verdict, Verdict::kAllow);
    }
  }
}

// An unresolvable host leaves the address empty: the module still asks the blocklist (which
// never lists it), the FTP proxy does not ask it at all.
TEST(DecideTest, EmptyAddress) {
  FakeSources module, ftp;
  module.blocklist = ftp.blocklist = Blocklist::kNotListed;
  module.bits = ftp.bits = 1;
  EXPECT_EQ(Decide(kModulePath, module, "", kUser).message,
            "[QVN_UL] The account alice has been temporarily locked by Zentrok PAM()");
  // The two spaces in the locks entry enclose the empty address.
  EXPECT_EQ(module.asked, (std::vector<std::string>{"iplist ", "locks  alice", "blocklist "}));
  // The user lock has to go: it outranks the blocklist on this path and would keep it from being
  // asked whatever the address.
  ftp.bits = 0;
  EXPECT_EQ(Decide(kFtpPath, ftp, "", kUser).verdict, Verdict::kAllow);
  EXPECT_EQ(ftp.asked, (std::vector<std::string>{"iplist ", "locks  alice"}));
}

// Rows the decision relies on: causes in CauseId order, every lock kind reported by one cause,
// every cause ranked on every path.
TEST(CauseTableTest, EachLockKindHasOneCauseAndEveryPathRanksAll) {
  std::array<int, kLockKindCount> reported{};
  for (size_t i = 0; i < kCauses.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(kCauses[i].id), i);
    if (const LockKind* kind = kCauses[i].lock) {
      ++reported[static_cast<size_t>(kind - kLockKinds.data())];
      EXPECT_EQ(kCauses[i].name, kind->name);
    }
  }
  EXPECT_EQ(reported, (std::array<int, kLockKindCount>{1, 1, 1}));
  EXPECT_EQ(CauseOf(CauseId::kBlocklist).lock, nullptr);
  EXPECT_EQ(CauseOf(CauseId::kFleetIPLock).lock, nullptr);
  for (const DecisionPath* path : {&kModulePath, &kFtpPath}) {
    std::array<bool, kCauseCount> seen{};
    for (CauseId id : path->precedence) seen[static_cast<size_t>(id)] = true;
    EXPECT_EQ(seen, (std::array<bool, kCauseCount>{true, true, true, true, true})) << path->name;
    EXPECT_EQ(path->precedence.back(), CauseId::kFleetIPLock) << path->name;
  }
}

}  // namespace
}  // namespace qv::agent
