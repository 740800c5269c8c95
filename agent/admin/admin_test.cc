/*
 * Runs Admin against a real lock store in a temporary directory, with a clock that the tests move
 * by hand, so that start and end times can be compared exactly. Failures and successes are written
 * straight into the store; the tests then call Admin's methods directly or send requests through
 * Handle, which adds routing, the peer check, status codes and the reply's bytes. Listings arrive
 * as streams, and the fixture's helpers pull them to their end before anything is compared. Tests
 * that change the configuration do so through the fixture's cfg, which Admin reads by pointer.
 */
#include "agent/admin/admin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/log/log.h"
#include "qv/build_config.h"
#include "tests/support/log_file_capture.h"
#include "tests/support/temp_dir.h"

namespace qv::agent {
namespace {

using nlohmann::json;

// In UTC this is 2023-11-14T22:13:20Z, so a 300-second lock begun here ends at 22:18:20Z, the text
// the tests expect.
constexpr int64_t kT0 = 1'700'000'000;

// A store with locks after 3 distinct failures (5 minutes each) and the 14-day autowhitelist,
// no IP-list daemon and blocklists off.
class AdminTest : public ::testing::Test {
 protected:
  // The database path must be in cfg before Database::Open runs, and the store must be open before
  // its pointer goes into the context that Admin takes over.
  AdminTest() : clock(kT0) {
    cfg.Database = dir.path();
    // The casts give the braced list a single pointer type; without them the range-for could not
    // deduce its element type.
    for (LockConfig* l : {&cfg.UserLock, static_cast<LockConfig*>(&cfg.IPLock),
                          static_cast<LockConfig*>(&cfg.UserIPLock)}) {
      l->Attempts = 3;
      l->Period = 300;
      l->Timeout = 300;
    }
    cfg.UserIPLock.AutowhitelistTimeout = 1'209'600;
    cfg.RBLTimeout = 0;
    auto opened = Database::Open(cfg, clock);
    EXPECT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    AdminContext ctx;
    ctx.cfg = &cfg;
    ctx.configPath = "/etc/qzx.ini";
    ctx.db = db.get();
    ctx.clock = &clock;
    // The two start times differ on purpose: Status must report an uptime of 90 seconds, counted
    // from the process start, not 0 from the generation start.
    ctx.processStart = clock.Now() - std::chrono::seconds(90);
    ctx.generationStart = clock.Now();
    // Nothing listens on this path, so queries to the IP-list daemon fail. Explain then reports an
    // error for that step, and Status reports the daemon as unreachable.
    ctx.iplistSocket = dir / "no-vexd.sock";
    ctx.connectionsOpen = [] { return size_t{2}; };
    admin = std::make_unique<Admin>(std::move(ctx));
  }

  // Each attempt carries its own text, pw0, pw1 and so on, because the limit counts distinct
  // failures. With n = 3 the user, the address and their pair all reach the limit; with n = 2 they
  // stay just below it.
  void Fail(std::string_view ip, std::string_view user, int n) {
    for (int i = 0; i < n; ++i) {
      std::string text = fmt::format("pw{}", i);
      ASSERT_TRUE(db->WriteAttempts(ip, user, text));
    }
  }

  // The kinds and keys of the listed locks, as "kind user ip".
  static std::vector<std::string> Listed(const json& locks) {
    std::vector<std::string> out;
    for (const json& l : locks["locks"]) {
      out.push_back(fmt::format("{} {} {}", l["kind"].get<std::string>(), l.value("user", "-"),
                                l.value("ip", "-")));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The body of a reply, as the server sends it: a streamed one piece by piece.
  static std::string Body(const AdminResponse& r) {
    // A reply without a stream already holds its whole text. Otherwise each call adds a piece to
    // the same string and yields false once nothing is left; an error fails the test and returns
    // what has come so far.
    if (!r.stream) return r.body;
    std::string body;
    for (;;) {
      auto more = r.stream(body);
      EXPECT_TRUE(more) << more.error().message();
      if (!more || !*more) return body;
    }
  }
  // The streamed listing, parsed.
  Result<json> Locks(std::string_view user, std::string_view ip) {
    // The listing is local, so whatever snapshot it holds is given up on return. If it lived on,
    // the next listing in the same test would have to wait for it.
    auto listing = admin->ListLocks(user, ip);
    // The qualified name is needed because the fixture's own Fail hides the namespace's function
    // inside this class.
    if (!listing) return qv::Fail(listing.error());
    std::string body;
    for (;;) {
      auto more = (*listing)->Stream(body);
      if (!more) return qv::Fail(more.error());
      if (!*more) return json::parse(body);
    }
  }

  // The order of these members matters, since they are destroyed from last to first: admin goes
  // before the store, clock and cfg it points to, and the store closes before its directory is
  // removed.
  testsupport::TempDir dir;
  ManualClock clock;
  Config cfg;
  std::unique_ptr<Database> db;
  std::unique_ptr<Admin> admin;
};

// Three failures of alice give three entries, for her name, the address and the pair. With carol's
// autowhitelist that makes four in the whole listing.
TEST_F(AdminTest, LocksListsEveryKindInForceWithItsMessageAndFilters) {
  Fail("192.0.2.7", "alice", 3);
  Fail("192.0.2.8", "bob", 2);  // counting, not locked: not listed
  ASSERT_TRUE(db->RemoveSuccess("198.51.100.1", "carol"));
  // Moving on ten seconds shows that the listed times come from the stored records: counted from
  // the moment of listing, started_at would be kT0 + 10.
  clock.Advance(std::chrono::seconds(10));

  auto all = Locks("", "");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(Listed(*all),
            (std::vector<std::string>{"autowhitelist carol 198.51.100.1", "ip - 192.0.2.7",
                                      "user alice -", "user+ip alice 192.0.2.7"}));
  for (const json& l : (*all)["locks"]) {
    if (l["kind"] == "autowhitelist") {
      // An autowhitelist entry has no message and ends after 14 days instead of five minutes:
      // 1700000000 + 1209600 = 1701209600. The checks after this branch hold for locks alone.
      EXPECT_FALSE(l.contains("message"));
      EXPECT_EQ(l["ends_at"], kT0 + 1'209'600);
      continue;
    }
    EXPECT_EQ(l["attempts"], 3) << l;
    EXPECT_EQ(l["started_at"], kT0) << l;
    EXPECT_EQ(l["ends_at"], kT0 + 300) << l;
    EXPECT_EQ(l["ends_at_text"], "2023-11-14T22:18:20Z") << l;
    if (l["kind"] == "user+ip") {
      EXPECT_EQ(l["message"],
                "[QVN_IPUL] The account alice has been locked for the attacker IP 192.0.2.7");
    } else if (l["kind"] == "ip") {
      EXPECT_EQ(l["message"], "[QVN_IPL] The IP 192.0.2.7 has been locked by Zentrok PAM");
    } else {
      // A user lock belongs to no single address, so the message is expected with the literal text
      // <ip> in it.
      EXPECT_EQ(l["message"],
                "[QVN_UL] The account alice has been temporarily locked by Zentrok PAM(<ip>)");
    }
  }

  // An entry matches a filter through its own members. The IP lock names no user and so drops out
  // here, just as the user lock drops out when the filter is an address.
  auto byUser = Locks("alice", "");
  ASSERT_TRUE(byUser);
  EXPECT_EQ(Listed(*byUser), (std::vector<std::string>{"user alice -", "user+ip alice 192.0.2.7"}));
  auto byIP = Locks("", "192.0.2.7");
  ASSERT_TRUE(byIP);
  EXPECT_EQ(Listed(*byIP), (std::vector<std::string>{"ip - 192.0.2.7", "user+ip alice 192.0.2.7"}));

  // Ended locks are gone from the list even before the expiry pass removes them.
  clock.Advance(std::chrono::seconds(300));
  // The clock now stands at kT0 + 310, past the locks' end at kT0 + 300 but well within carol's 14
  // days.
  auto later = Locks("", "");
  ASSERT_TRUE(later);
  EXPECT_EQ(Listed(*later), (std::vector<std::string>{"autowhitelist carol 198.51.100.1"}));
}

TEST_F(AdminTest, UnlockClearsTheNamedKeysLogsThePeerAndGrantsNoAutowhitelist) {
  // An empty user or ip means that part is not given. Both expected lists are written in sorted
  // order, because the results are sorted before they are compared.
  struct Case {
    std::string user, ip;
    std::vector<std::string> removed;  // keys
    std::vector<std::string> left;     // the locks still listed
  };
  // A user alone clears the user's lock and the user's pairs at both addresses, but no IP lock. An
  // address alone clears its IP lock and its pairs, but no user lock. Both together clear just
  // that one pair. The store starts with seven locks, so removed and left add up to seven each
  // time: 3 + 4, 3 + 4 and 1 + 6.
  const Case cases[] = {
      {"alice",
       "",
       {"192.0.2.7/alice", "192.0.2.9/alice", "alice"},
       {"ip - 192.0.2.7", "ip - 192.0.2.9", "user dave -", "user+ip dave 192.0.2.7"}},
      {"",
       "192.0.2.7",
       {"192.0.2.7", "192.0.2.7/alice", "192.0.2.7/dave"},
       {"ip - 192.0.2.9", "user alice -", "user dave -", "user+ip alice 192.0.2.9"}},
      {"alice",
       "192.0.2.7",
       {"192.0.2.7/alice"},
       {"ip - 192.0.2.7", "ip - 192.0.2.9", "user alice -", "user dave -",
        "user+ip alice 192.0.2.9", "user+ip dave 192.0.2.7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.ip);
    // Each case begins by emptying the store, so that locks left over from the case before cannot
    // appear in its lists.
    auto stored = db->Records();
    ASSERT_TRUE(stored);
    std::vector<std::string> everything;
    for (const auto& r : *stored) everything.push_back(r.key);
    ASSERT_TRUE(db->RemoveKeys(everything));
    Fail("192.0.2.7", "alice", 3);
    Fail("192.0.2.9", "alice", 3);
    Fail("192.0.2.7", "dave", 3);

    testsupport::LogFileCapture log;
    auto result = admin->Unlock(c.user, c.ip, 4242);
    ASSERT_TRUE(result) << result.error().message();
    std::vector<std::string> removed;
    for (const json& r : (*result)["removed"]) {
      removed.push_back(fmt::format("{}{}{}", r.value("ip", ""),
                                    r.contains("ip") && r.contains("user") ? "/" : "",
                                    r.value("user", "")));
      EXPECT_TRUE(r["locked"]) << r;
    }
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, c.removed);
    std::string text = log.Text();
    EXPECT_NE(text.find("level=info msg=unlock"), std::string::npos) << text;
    EXPECT_NE(text.find("peer_uid=4242"), std::string::npos) << text;

    auto left = Locks("", "");
    ASSERT_TRUE(left);
    EXPECT_EQ(Listed(*left), c.left);
    // Unlocking is no log-in: the pair gets no autowhitelist, and a new failure counts afresh.
    auto report = db->InspectLocks("192.0.2.7", "alice");
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->autowhitelisted);
  }
}

// For Unlock two empty names are an error, while for the listing they mean no filter. A request
// that names nothing therefore cannot clear the whole store.
TEST_F(AdminTest, UnlockRefusesAnEmptySelection) { EXPECT_FALSE(admin->Unlock("", "", 0)); }

// The autowhitelist a success grants is what a plain unlock leaves; unlocking it removes that
// key alone, and the pair's failures lock it again.
TEST_F(AdminTest, UnlockAutowhitelistRemovesThePairsExemptionOnly) {
  // The successes come before the failures, so the exemption is already in force while the
  // failures are recorded. CheckLock then answers 0 although three failures are stored.
  ASSERT_TRUE(db->RemoveSuccess("192.0.2.7", "alice"));
  ASSERT_TRUE(db->RemoveSuccess("192.0.2.9", "alice"));
  Fail("192.0.2.7", "alice", 3);
  ASSERT_EQ(db->CheckLock("192.0.2.7", "alice").value(), 0) << "exempt while autowhitelisted";
  // An autowhitelist belongs to a pair, so a user or an address alone does not select one and the
  // call is refused.
  EXPECT_FALSE(admin->UnlockAutowhitelist("alice", "", 0));
  EXPECT_FALSE(admin->UnlockAutowhitelist("", "192.0.2.7", 0));

  testsupport::LogFileCapture log;
  auto result = admin->UnlockAutowhitelist("alice", "192.0.2.7", 4242);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ((*result)["removed"].size(), 1u) << *result;
  EXPECT_EQ((*result)["removed"][0]["kind"], "autowhitelist");
  EXPECT_TRUE((*result)["removed"][0]["locked"]);
  std::string text = log.Text();
  EXPECT_NE(text.find("msg=unlock"), std::string::npos) << text;
  EXPECT_NE(text.find("kind=autowhitelist"), std::string::npos) << text;
  EXPECT_NE(text.find("peer_uid=4242"), std::string::npos) << text;

  // The failures made while exempt counted: the locks are in force at once.
  EXPECT_EQ(db->CheckLock("192.0.2.7", "alice").value(),
            kUserLockBit | kIPLockBit | kUserIPLockBit);
  // The user lock on alice is in force by now, yet this pair still gets 0: its own autowhitelist
  // exempts it from that lock too.
  EXPECT_EQ(db->CheckLock("192.0.2.9", "alice").value(), 0) << "another pair's stays";
  // Removing an autowhitelist that is already gone succeeds with an empty list, so a client may
  // repeat the request.
  auto again = admin->UnlockAutowhitelist("alice", "192.0.2.7", 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)["removed"].empty());
}

TEST_F(AdminTest, ExplainWalksTheStepsOfACheck) {
  cfg.UserLock.WhitelistFileName = "";
  Fail("192.0.2.7", "alice", 3);

  auto locked = admin->Explain("alice", "192.0.2.7");
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_EQ((*locked)["answer"], "QZX_BLOCKED");
  // All three locks are in force at this point, and the user-IP lock is the one reported, together
  // with its message.
  EXPECT_EQ((*locked)["cause"], "user-IP lock");
  EXPECT_EQ((*locked)["message"],
            "[QVN_IPUL] The account alice has been locked for the attacker IP 192.0.2.7");
  std::vector<std::string> steps;
  for (const json& s : (*locked)["steps"]) {
    steps.push_back(s["step"].get<std::string>() + ": " + s["result"].get<std::string>());
  }
  ASSERT_EQ(steps.size(), 6u);
  // The failed daemon query does not end the explanation: the address is taken as not white and
  // the remaining five steps follow.
  EXPECT_EQ(steps[0], "ip list: error: decided as not white");
  EXPECT_EQ(steps[1], "autowhitelist: none");
  EXPECT_EQ(steps[2], "user lock: locked until 2023-11-14T22:18:20Z");
  EXPECT_EQ(steps[3], "IP lock: locked until 2023-11-14T22:18:20Z");
  EXPECT_EQ(steps[4], "user-IP lock: locked until 2023-11-14T22:18:20Z");
  EXPECT_EQ(steps[5], "blocklist: off");

  // Explaining records nothing: the same explanation later finds the same counts.
  auto other = admin->Explain("erin", "");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["answer"], "QZX_OK");
  // A step that cannot run keeps its place in the list, so index 3 is still the IP lock when no
  // address is given.
  EXPECT_EQ((*other)["steps"][3]["result"], "not checked (no address)");
  auto locks = Locks("erin", "");
  ASSERT_TRUE(locks);
  EXPECT_TRUE((*locks)["locks"].empty());

  // A success after the locks began grants the autowhitelist, and the answer turns from blocked to
  // OK. It lasts 14 days from the unmoved clock, to 2023-11-28T22:13:20Z.
  ASSERT_TRUE(db->RemoveSuccess("192.0.2.7", "alice"));
  auto exempt = admin->Explain("alice", "192.0.2.7");
  ASSERT_TRUE(exempt);
  EXPECT_EQ((*exempt)["answer"], "QZX_OK");
  EXPECT_EQ((*exempt)["steps"][1]["result"],
            "in force until 2023-11-28T22:13:20Z: no lock applies");
}

TEST_F(AdminTest, StatusNamesTheFallbackKeyNeverTheKey) {
  // Admin is already built here; the change still shows because it holds a pointer to cfg and
  // Status reads the key anew at each call.
  cfg.SharedKey = std::string(build::kFallbackSharedKey);
  json s = admin->Status();
  EXPECT_EQ(s["shared_key"]["source"], "built-in");
  // The search covers the whole serialized reply, so the key may not turn up under any member, not
  // just under shared_key.
  EXPECT_EQ(s.dump().find(build::kFallbackSharedKey), std::string::npos);
  EXPECT_EQ(s["uptime_seconds"], 90);
  EXPECT_EQ(s["config_file"], "/etc/qzx.ini");
  EXPECT_EQ(s["connections_open"], 2);
  EXPECT_EQ(s["iplist"]["reachable"], false);
  EXPECT_EQ(s["blocklists"]["enabled"], false);

  Fail("192.0.2.7", "alice", 1);
  cfg.SharedKey = "an own key of the installation";
  s = admin->Status();
  EXPECT_EQ(s["shared_key"]["source"], "file");
  EXPECT_EQ(s["shared_key"]["text"], "own key file");
  // One failure makes three records: one for the user, one for the address and one for the pair.
  EXPECT_EQ(s["store"]["records"], 3);
  EXPECT_EQ(s.dump().find("an own key"), std::string::npos);
  cfg.SharedKeyReadableByOthers = true;
  s = admin->Status();
  EXPECT_EQ(s["shared_key"]["readable_by_others"], true);
  EXPECT_TRUE(
      s["shared_key"]["text"].get<std::string>().starts_with("own key file, readable by others"));
}

TEST_F(AdminTest, HandleRoutesChecksThePeerAndRefusesBadRequests) {
  Metrics metrics;
  struct Case {
    std::string method, target, body;
    uid_t peer;
    int status;
  };
  // The peers accepted below are uid 0 and this one, the agent's own; uid 1000 gets 403 for
  // reading and for unlocking alike.
  const uid_t self = 1234;
  // An unknown path gives 404, a known path with the wrong method 405, and bad input 400. No
  // failures are stored yet, so the unlocks that return 200 have nothing to remove: that is no
  // error. Setting autowhitelist to true needs both names, while false with both is an ordinary
  // unlock. %c3%a9 is a complete UTF-8 character and passes; %c3 alone and %ff are not valid UTF-8
  // and are refused.
  const Case cases[] = {
      {"GET", "/status", "", 0, 200},
      {"GET", "/status", "", self, 200},
      {"GET", "/status", "", 1000, 403},
      {"POST", "/unlock", R"({"user":"alice"})", 1000, 403},
      {"GET", "/locks?user=alice&ip=192.0.2.7", "", 0, 200},
      {"GET", "/locks?user=%zz", "", 0, 400},
      {"GET", "/locks?limit=10&cursor=616c696365", "", 0, 200},
      {"GET", "/locks?limit=0", "", 0, 400},
      {"GET", "/locks?limit=10001", "", 0, 400},
      {"GET", "/locks?limit=ten", "", 0, 400},
      {"GET", "/locks?cursor=abc", "", 0, 400},
      {"GET", "/locks?cursor=zz", "", 0, 400},
      {"GET", "/explain?user=alice", "", 0, 200},
      {"GET", "/explain", "", 0, 400},
      {"GET", "/metrics", "", 0, 200},
      {"GET", "/nothing", "", 0, 404},
      {"POST", "/status", "", 0, 405},
      {"GET", "/unlock", "", 0, 405},
      {"POST", "/unlock", "", 0, 400},
      {"POST", "/unlock", "[1]", 0, 400},
      {"POST", "/unlock", "{}", 0, 400},
      {"POST", "/unlock", R"({"user":1})", 0, 400},
      {"POST", "/unlock", R"({"user":"a","extra":"b"})", 0, 400},
      {"POST", "/unlock", R"({"user":"alice","ip":"192.0.2.7"})", 0, 200},
      {"POST", "/unlock", R"({"user":"alice","ip":"192.0.2.7","autowhitelist":true})", 0, 200},
      {"POST", "/unlock", R"({"user":"alice","ip":"192.0.2.7","autowhitelist":false})", 0, 200},
      {"POST", "/unlock", R"({"user":"alice","autowhitelist":true})", 0, 400},
      {"POST", "/unlock", R"({"ip":"192.0.2.7","autowhitelist":true})", 0, 400},
      {"POST", "/unlock", R"({"user":"alice","ip":"192.0.2.7","autowhitelist":"yes"})", 0, 400},
      // Names as the module protocol takes them: an address literal, a user name of text.
      {"POST", "/unlock", R"({"ip":"192.0.2.9/alice"})", 0, 400},
      {"POST", "/unlock", R"({"ip":"2001:db8::1"})", 0, 200},
      {"POST", "/unlock", R"({"ip":"mail.example.com"})", 0, 400},
      {"POST", "/unlock", R"({"user":"a/b|SUCCESS"})", 0, 200},
      {"GET", "/locks?ip=192.0.2.9%2Falice", "", 0, 400},
      {"GET", "/locks?user=%ff", "", 0, 400},
      {"GET", "/explain?user=%c3%a9&ip=mail.example.com", "", 0, 200},
      {"GET", "/explain?user=%c3", "", 0, 400},
  };
  for (const Case& c : cases) {
    AdminResponse r = Handle(*admin, &metrics, {c.method, c.target, c.body}, c.peer, self);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    // Metrics are plain text, so the content type is checked there. Other replies, refusals
    // included, must be valid JSON.
    if (c.target == "/metrics") {
      EXPECT_EQ(r.contentType, kMetricsContentType);
    } else {
      EXPECT_TRUE(json::accept(Body(r))) << r.body;
    }
  }

  Fail("192.0.2.7", "alice", 3);
  AdminResponse r =
      Handle(*admin, &metrics, {"GET", "/locks?ip=192.0.2.7&user=alice", ""}, 0, self);
  EXPECT_EQ(json::parse(Body(r))["locks"].size(), 1u);

  // An address in a pair key's form names no key: the pair stays.
  r = Handle(*admin, &metrics, {"POST", "/unlock", R"({"ip":"192.0.2.7/alice"})"}, 0, self);
  EXPECT_EQ(r.status, 400);
  r = Handle(*admin, &metrics, {"GET", "/locks?ip=192.0.2.7&user=alice", ""}, 0, self);
  EXPECT_EQ(json::parse(Body(r))["locks"].size(), 1u);
}

// The listing's bytes as clients parse them: member order, escapes, invalid UTF-8 replaced,
// key order and the line end.
TEST_F(AdminTest, LocksBodyKeepsItsBytes) {
  Fail("192.0.2.7", "q\"uo\\te\x01/x", 3);
  // The literal is split because a hex escape takes in all the hex digits that follow: joined up,
  // the c, a and f of "caf" would become part of \xfe.
  Fail("2001:db8::5",
       "\xff\xfe"
       "caf\xc3\xa9",
       3);
  ASSERT_TRUE(db->RemoveSuccess("198.51.100.1", "carol"));
  Fail("192.0.2.8", "bob", 2);
  clock.Advance(std::chrono::seconds(10));

  // Members appear in alphabetical order. These shared pieces are cut so that ip, kind and message
  // fit between ends_at_text and started_at, with user last.
  const std::string counts =
      R"("attempts":3,"ends_at":1700000300,"ends_at_text":"2023-11-14T22:18:20Z",)";
  const std::string started = R"("started_at":1700000000,"started_at_text":"2023-11-14T22:13:20Z")";
  const std::string quoted = R"(q\"uo\\te\u0001/x)";
  // Each invalid byte becomes one replacement character of three bytes, so the two bytes \xff\xfe
  // turn into two of them; the valid é stays as it is.
  const std::string replaced =
      "\xef\xbf\xbd\xef\xbf\xbd"
      "caf\xc3\xa9";
  auto ipLock = [&](const std::string& ip) {
    return "{" + counts + R"("ip":")" + ip + R"(","kind":"ip","message":"[QVN_IPL] The IP )" + ip +
           R"( has been locked by Zentrok PAM",)" + started + "}";
  };
  auto pairLock = [&](const std::string& ip, const std::string& user) {
    return "{" + counts + R"("ip":")" + ip +
           R"(","kind":"user+ip","message":"[QVN_IPUL] The account )" + user +
           " has been locked for the attacker IP " + ip + "\"," + started + R"(,"user":")" + user +
           "\"}";
  };
  // The raw string needs the x delimiter because its text contains a parenthesis followed by a
  // quote, which would end a plain one too early.
  auto userLock = [&](const std::string& user) {
    return "{" + counts + R"("kind":"user","message":"[QVN_UL] The account )" + user +
           R"x( has been temporarily locked by Zentrok PAM(<ip>)",)x" + started + R"(,"user":")" +
           user + "\"}";
  };
  const std::string autowhitelist =
      R"({"attempts":1,"ends_at":1701209600,"ends_at_text":"2023-11-28T22:13:20Z",)"
      R"("ip":"198.51.100.1","kind":"autowhitelist",)" +
      started + R"(,"user":"carol"})";
  // Entries follow the byte order of the stored keys: an address, then its pairs, and names after
  // the addresses. The name starting with \xff comes last. Bob's two failures are below the limit
  // and leave no entry.
  const std::string want =
      R"({"locks":[)" + ipLock("192.0.2.7") + "," + pairLock("192.0.2.7", quoted) + "," +
      autowhitelist + "," + ipLock("2001:db8::5") + "," + pairLock("2001:db8::5", replaced) + "," +
      userLock(quoted) + "," + userLock(replaced) + R"(],"now":1700000010})" + "\n";
  EXPECT_EQ(Body(Handle(*admin, nullptr, {"GET", "/locks", ""}, 0, 0)), want);

  EXPECT_EQ(Body(Handle(*admin, nullptr, {"GET", "/locks?user=nobody", ""}, 0, 0)),
            "{\"locks\":[],\"now\":1700000010}\n");
}

TEST_F(AdminTest, PagesJoinToTheStreamedListingUnderEveryFilter) {
  for (const char* ip : {"192.0.2.1", "192.0.2.10", "2001:db8::1"}) {
    for (const char* user : {"bob", "bobby", "~bob", "alice"}) Fail(ip, user, 3);
    Fail(ip, "counting", 2);
  }
  ASSERT_TRUE(db->RemoveSuccess("192.0.2.1", "bob"));
  ASSERT_TRUE(db->RemoveSuccess("192.0.2.10", "bobby"));
  auto everything = Locks("", "");
  ASSERT_TRUE(everything);

  struct Filter {
    std::string user, ip;
  };
  for (const Filter& f : {Filter{"", ""}, Filter{"bob", ""}, Filter{"", "192.0.2.1"},
                          Filter{"bob", "192.0.2.1"}, Filter{"~bob", "2001:db8::1"}}) {
    // What the whole listing holds of the filter.
    json want = json::array();
    // The expected entries are picked from the unfiltered listing by comparing members,
    // independently of Admin's filter. A missing member counts as empty, so an IP lock does not
    // pass a user filter.
    for (const json& l : (*everything)["locks"]) {
      if ((f.user.empty() || l.value("user", "") == f.user) &&
          (f.ip.empty() || l.value("ip", "") == f.ip)) {
        want.push_back(l);
      }
    }
    // A filter that matched nothing would make the comparisons below hold trivially.
    if (!f.user.empty() || !f.ip.empty()) {
      EXPECT_FALSE(want.empty());
    }
    auto streamed = Locks(f.user, f.ip);
    ASSERT_TRUE(streamed);
    EXPECT_EQ((*streamed)["locks"], want) << f.user << " " << f.ip;

    // The sizes cover one entry to a page, pages that end partway through the listing, and a limit
    // meant to take it in one page.
    for (size_t limit : {size_t{1}, size_t{7}, size_t{1000}}) {
      json joined = json::array();
      std::string cursor;
      for (int pages = 0;; ++pages) {
        // Stops the test if cursors never run out, instead of looping for ever.
        ASSERT_LT(pages, 100);
        std::string target = "/locks?limit=" + std::to_string(limit);
        if (!f.user.empty()) target += "&user=" + f.user;
        if (!f.ip.empty()) target += "&ip=" + f.ip;
        if (!cursor.empty()) target += "&cursor=" + cursor;
        AdminResponse r = Handle(*admin, nullptr, {"GET", target, ""}, 0, 0);
        ASSERT_EQ(r.status, 200) << r.body;
        json page = json::parse(r.body);
        EXPECT_EQ(page["now"], kT0);
        EXPECT_LE(page["locks"].size(), limit);
        for (const json& l : page["locks"]) joined.push_back(l);
        // The missing cursor marks the last page, not a page shorter than the limit. Joining the
        // pages shows an entry skipped or repeated at a page boundary.
        if (!page.contains("cursor")) break;
        cursor = page["cursor"];
      }
      EXPECT_EQ(joined, want) << f.user << " " << f.ip << ", pages of " << limit;
    }
  }
}

TEST_F(AdminTest, ASecondListingWaitsThenGets503WithRetryAfterAndChecksGoOn) {
  Fail("192.0.2.7", "alice", 3);
  AdminResponse first = Handle(*admin, nullptr, {"GET", "/locks", ""}, 0, 0);
  ASSERT_TRUE(first.stream);
  std::string piece;
  // One pull starts the listing without finishing it. It stays open for as long as first holds the
  // stream.
  ASSERT_TRUE(first.stream(piece));  // under way, its snapshot held

  auto bits = db->CheckLock("192.0.2.7", "alice");
  ASSERT_TRUE(bits);
  // The value 7 has the three lock bits set, for user, IP and pair: checks are answered while the
  // listing is open, and the write below goes through as well.
  EXPECT_EQ(*bits, 7);
  ASSERT_TRUE(db->WriteAttempts("192.0.2.8", "bob", "pw"));

  AdminResponse second;
  // Its wait ends 3 s on; the expiry task waits longer.
  const auto waitEnds = clock.Monotonic() + std::chrono::seconds(3);
  // Handle blocks here until the clock moves, so it needs a thread of its own while this one
  // advances the time.
  std::thread waiter([&] {
    second = Handle(*admin, nullptr, {"GET", "/locks?limit=5", ""}, 0, 0);
  });
  // The clock may move only once the waiter is parked. Advanced earlier, the time would have
  // passed before the wait was set, its end would lie another 3 seconds on, and join would hang.
  ASSERT_TRUE(clock.AwaitParkedAt(waitEnds));
  clock.Advance(std::chrono::seconds(3));
  waiter.join();
  EXPECT_EQ(second.status, 503) << second.body;
  EXPECT_EQ(second.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "5"}}));
  EXPECT_TRUE(json::parse(second.body).contains("error"));

  first = {};  // the listing ends with its reply
  EXPECT_EQ(Handle(*admin, nullptr, {"GET", "/locks?limit=5", ""}, 0, 0).status, 200);
}

}  // namespace
}  // namespace qv::agent
