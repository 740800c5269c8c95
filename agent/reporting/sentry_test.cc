/*
 * Checks error reporting from its smallest parts up to a delivered event. The sampling and parsing
 * tests call the functions directly, with fixed seeds where chance matters and temporary files as
 * host facts. The SentrySetupTest cases point the client at a local HTTPS server, run set-up,
 * start, stop or close, and then read back the requests the server got, the tags on the scope and
 * the log text. Most of them use a scope of their own, because tags stay on a scope once set.
 */
#include "agent/reporting/sentry.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/https_test_server.h"
#include "tests/support/ports.h"

namespace qv::agent {
namespace {

using log::Level;
using nlohmann::json;
using testsupport::FreePort;

// Sends what the process-wide logger writes to a temporary file while it lives.
class CapturedLog {
 public:
  // The logger is given the bare descriptor while file_ keeps ownership of it, so this object must
  // outlive the logging it captures.
  CapturedLog() : file_(std::tmpfile()) { log::Default().SetOutput(fileno(file_)); }
  ~CapturedLog() {
    // Output goes back to standard error before the file is closed; the other way round, the
    // process-wide logger would hold a closed descriptor.
    log::Default().SetOutput(2);
    std::fclose(file_);
  }
  std::string Text() const {
    std::string out(1 << 16, '\0');
    // The logger's writes and this stream share one file offset. Rewinding clears the end-of-file
    // mark left by an earlier call, and reading through to the end puts the offset back where the
    // next log line belongs. That holds for logs shorter than the 64 KiB buffer.
    std::rewind(file_);
    out.resize(std::fread(out.data(), 1, out.size(), file_));
    return out;
  }

 private:
  FILE* file_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qv-sentry-agent-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary that is destroyed at the end of this statement, so the content is
    // flushed and the file closed before the path is handed out.
    std::ofstream(p) << content;
    return p;
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(RateLimitTest, SampleStaysWithinItsRate) {
  SeedRandom(20240601);
  struct Case {
    double rate;
    int min, max;  // of 10000 draws
  };
  // Rates below 0 and above 1 give no hits, and 1 hits on each draw. For 0.01 the expected count
  // is 100 with a standard deviation of about 10, so 50 to 150 is a wide margin; the fixed seed
  // also makes the count repeatable.
  const Case cases[] = {{-0.1, 0, 0}, {0, 0, 0}, {1.5, 0, 0}, {1, 10000, 10000}, {0.01, 50, 150}};
  for (const Case& c : cases) {
    rateSample rs{c.rate};
    int hits = 0;
    for (int i = 0; i < 10000; ++i) hits += rs.sample() ? 1 : 0;
    EXPECT_GE(hits, c.min) << c.rate;
    EXPECT_LE(hits, c.max) << c.rate;
  }
}

TEST(RateLimitTest, SuffixLimiter) {
  // Rates 1 and 0 take chance out of the result, so these checks need no seed. "device is full"
  // contains the text but does not end with it, and is therefore not limited.
  errHasSuffixRateLimit always(qv::Error("device"), rateSample{1});
  EXPECT_TRUE(always.IsLimited(qv::Error("write: no space left on device")));
  EXPECT_FALSE(always.IsLimited(qv::Error("device is full")));
  errHasSuffixRateLimit never(qv::Error("device"), rateSample{0});
  EXPECT_FALSE(never.IsLimited(qv::Error("write: no space left on device")));
}

TEST(RateLimitTest, NoisySystemErrorsAreWithheldAboutOneInAHundred) {
  SeedRandom(7);
  auto limiters = noisyErrorLimiters();
  ASSERT_EQ(limiters.size(), 2u);
  struct Case {
    qv::Error err;
    int limiter;
    int min, max;  // withheld of 10000
  };
  // Limiter 0 matches ENOSPC and limiter 1 EPERM. The wrapped first case still matches because the
  // added context stands in front. The last two cases pair an error with a limiter for another
  // text and must give exactly 0, which also shows that EACCES is not taken for EPERM.
  const Case cases[] = {
      {qv::Wrap(qv::SystemError(ENOSPC, "write /var/db/000012.log"), "put"), 0, 50, 150},
      {qv::SystemError(EPERM, "chown /run/qzx.sock"), 1, 50, 150},
      {qv::SystemError(EPERM, "chown /run/qzx.sock"), 0, 0, 0},
      {qv::SystemError(EACCES, "open"), 1, 0, 0},
  };
  for (const Case& c : cases) {
    int withheld = 0;
    for (int i = 0; i < 10000; ++i) {
      withheld += limiters[static_cast<size_t>(c.limiter)]->IsLimited(c.err) ? 1 : 0;
    }
    EXPECT_GE(withheld, c.min) << c.err.message();
    EXPECT_LE(withheld, c.max) << c.err.message();
  }
}

TEST(HostFactsTest, ServerIdFromTheIdentityFile) {
  TempDir dir;
  struct Case {
    std::string content, want;
  };
  // A number as id, an array, broken JSON, text after the object and an empty file all count as a
  // successful read with an empty id. An error is reserved for the missing file checked after the
  // loop.
  const Case cases[] = {
      {R"({"id": "srv-123", "other": 1})", "srv-123"},
      {R"({"id": 5})", ""},
      {R"(["id", "srv"])", ""},
      {"not json", ""},
      {R"({"id": "srv"} trailing)", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> id = getServerId(dir.Write("identity.json", c.content));
    ASSERT_TRUE(id.has_value()) << c.content;
    EXPECT_EQ(*id, c.want) << c.content;
  }
  Result<std::string> missing = getServerId(dir.Path("missing.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Path("missing.json") + ": No such file or directory");
}

TEST(HostFactsTest, OsReleaseName) {
  struct Case {
    std::string content, want;
  };
  // In the third case the first key has nothing before its newline, so the search goes on to the
  // second, which is found despite the leading space and loses both pairs of quotes. In the fourth
  // the value is a pair of quotes, not empty until they are stripped, so the result is an empty
  // name.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=AlmaLinux 8.9", "AlmaLinux 8.9"},
      {"PRETTY_NAME=\n PRETTY_NAME=\"\"second\"\"\n", "second"},
      {"PRETTY_NAME=\"\"\n", ""},
      {"NAME=x\nID=y\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(osReleaseName(c.content), c.want) << c.content;

  TempDir dir;
  Result<std::string> name = getOsRelease(dir.Write("os-release", cases[0].content));
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_FALSE(getOsRelease(dir.Path("none")).has_value());
}

class SentrySetupTest : public testsupport::HttpsServerTest {
 protected:
  SentrySetupOptions Options() const {
    SentrySetupOptions o;
    o.dsn = "https://pubkey@127.0.0.1:" + std::to_string(server_->port()) + "/42";
    // No server of the test is started on this port, so the own-address lookup fails by default. A
    // test that wants an answer replaces the URL with one on server_.
    o.ownIpUrl = "https://127.0.0.1:" + std::to_string(FreePort()) + "/ip";
    o.identityFile = dir_.Write("identity.json", R"({"id": "server-77"})");
    o.osReleaseFile = dir_.Write("os-release", "PRETTY_NAME=\"Test OS 1\"\n");
    // The client has to be given the test server's own certificate authority, or the TLS handshake
    // with it would not verify.
    o.caFile = server_->caFile();
    return o;
  }

  // The events the server received, as their payload JSON.
  std::vector<json> Events() const {
    std::vector<json> out;
    for (const json& r : server_->Requests()) {
      if (r["method"] != "POST") continue;
      auto lines = testsupport::JsonLines(r["body"].get<std::string>());
      // An envelope with one event has three lines: envelope header, item header and payload. The
      // POST check before it leaves out requests such as the GET for the own address.
      if (lines.size() == 3) out.push_back(lines[2]);
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(SentrySetupTest, OwnAddressIsTheBodyAsSent) {
  // The leading space and the newline must survive, since getOwnIP does not trim. The 404 below
  // counts as a success with an empty body; a connection that cannot be made is what gives an
  // error.
  server_->SetResponseFor("/ip", 200, " 203.0.113.5\n");
  server_->SetResponseFor("/missing", 404);
  Result<std::string> ip = getOwnIP(server_->url() + "/ip", server_->caFile());
  ASSERT_TRUE(ip.has_value()) << ip.error().message();
  EXPECT_EQ(*ip, " 203.0.113.5\n");

  Result<std::string> notFound = getOwnIP(server_->url() + "/missing", server_->caFile());
  ASSERT_TRUE(notFound.has_value());
  EXPECT_EQ(*notFound, "");

  std::string closed = "https://127.0.0.1:" + std::to_string(FreePort()) + "/ip";
  Result<std::string> failed = getOwnIP(closed, server_->caFile());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message().rfind("Get \"" + closed + "\": ", 0), 0u)
      << failed.error().message();
}

TEST_F(SentrySetupTest, DeliversAnErrorWithTheHostFactsAndTheTrail) {
  CapturedLog captured;
  auto scope = std::make_shared<sentry::Scope>();
  // The lookup of the own address fails here on purpose, so one run covers both the log line and
  // the server_ip tag that holds the error text.
  auto made = NewSentryLogger("quorvane-pam", "6.5.5-1.el8", Options(), scope);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  std::shared_ptr<sentryhook::SentryHook> hook = *made;
  EXPECT_NE(captured.Text().find("msg=\"failed to retrieve server IP: Get \\\"https://127.0.0.1:"),
            std::string::npos)
      << captured.Text();

  Config cfg;
  cfg.Sentry = "on";
  cfg.RBL = {"zen.example", "bl.example"};
  cfg.RBLTimeout = 3;
  cfg.RBLCacheTTL = 600;
  cfg.RBLCacheSize = 1000;
  StartErrorReporting(hook.get(), cfg);
  EXPECT_TRUE(hook->IsEnabled());
  EXPECT_NE(captured.Text().find("msg=\"sentry error reporting is enabled.\""), std::string::npos);

  // The hook is attached to a local logger, not the process-wide one. The set-up and switch
  // messages therefore do not reach it, and the breadcrumb list below holds exactly the two
  // entries logged here.
  log::Logger logger;
  logger.SetOutput(fileno(stderr));
  logger.AddHook(hook);
  logger.Log(Level::kInfo, "Starting quorvane-pam");
  logger.Log(Level::kError, "read user record",
             {{"error", qv::Wrap(qv::Wrap(qv::Error("corrupt block", "Corruption"), "get"),
                                 "read user record")}});
  // Reports leave on the delivery thread; closing waits (bounded) until it has sent them.
  CloseErrorReporting(hook.get(), std::chrono::seconds(20));

  std::vector<json> events = Events();
  ASSERT_EQ(events.size(), 1u);
  const json& e = events[0];
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["message"], "read user record");
  const json& tags = e["tags"];
  EXPECT_EQ(tags["name"], "quorvane-pam");
  EXPECT_EQ(tags["version"], "6.5.5-1.el8");
  EXPECT_EQ(tags["rbl0"], "zen.example");
  EXPECT_EQ(tags["rbl1"], "bl.example");
  EXPECT_EQ(tags["rbl_timeout"], "3");
  EXPECT_EQ(tags["rbl_cache_ttl"], "600");
  EXPECT_EQ(tags["rbl_cache_size"], "1000");
  EXPECT_EQ(tags["os.version"], "Test OS 1");
  EXPECT_EQ(tags["server_ip"].get<std::string>().rfind("Get \"https://127.0.0.1:", 0), 0u)
      << tags.dump();
  EXPECT_EQ(e["user"], json({{"id", "server-77"}}));

  const json& exceptions = e["exception"]["values"];
  // One exception for each layer of wrapping, innermost first: the plain error, then "get", then
  // "read user record". The checks on index 2 therefore concern the outermost error, whose text
  // joins all three.
  ASSERT_EQ(exceptions.size(), 3u);
  EXPECT_EQ(exceptions[0]["type"], "Corruption");
  EXPECT_EQ(exceptions[0]["value"], "corrupt block");
  EXPECT_EQ(exceptions[2]["type"], "WrapError");
  EXPECT_EQ(exceptions[2]["value"], "read user record: get: corrupt block");
  EXPECT_TRUE(exceptions[2].contains("stacktrace"));
  ASSERT_EQ(e["threads"]["values"].size(), 1u);
  EXPECT_EQ(e["threads"]["values"][0]["current"], true);

  const json& crumbs = e["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u) << crumbs.dump();
  EXPECT_EQ(crumbs[0]["message"], "Starting quorvane-pam");
  EXPECT_EQ(crumbs[0]["type"], "default");
  EXPECT_EQ(crumbs[0]["level"], "info");
  // The second breadcrumb is the reported error itself, shown with the full error text and not
  // with the log message.
  EXPECT_EQ(crumbs[1]["message"], "read user record: get: corrupt block");
  EXPECT_EQ(crumbs[1]["type"], "error");

  // Stopping a hook that is already closed has to be harmless, and a later error must not add a
  // second event.
  StopErrorReporting(hook.get());
  EXPECT_FALSE(hook->IsEnabled());
  logger.Log(Level::kError, "after stop");
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(SentrySetupTest, MissingOrBadHostFacts) {
  struct Case {
    std::string name;
    std::string identity;  // empty: no file
    std::string os;        // empty: no file
    std::string wantUserId;
    bool wantIdLine, wantOsLine;
    std::optional<std::string> wantOsTag;
  };
  // A missing file is logged, while a file that opens but holds no usable id is not; both give the
  // user "N/A". A missing os-release is logged and leaves the tag out altogether, unlike the user
  // id, which gets a placeholder.
  const Case cases[] = {
      {"no identity file", "", "PRETTY_NAME=X\n", "N/A", true, false, "X"},
      {"identity not JSON", "{broken", "PRETTY_NAME=X\n", "N/A", false, false, "X"},
      {"empty id", R"({"id": ""})", "NAME=x\n", "N/A", false, false, std::nullopt},
      {"no os-release", R"({"id": "s"})", "", "s", false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SentrySetupOptions o = Options();
    o.identityFile = c.identity.empty() ? dir.Path("none") : dir.Write("id.json", c.identity);
    o.osReleaseFile = c.os.empty() ? dir.Path("none") : dir.Write("os", c.os);
    auto scope = std::make_shared<sentry::Scope>();
    // Created anew in each round, so the text searched below comes from this case alone.
    CapturedLog captured;
    ASSERT_TRUE(NewSentryLogger("n", "v", o, scope).has_value());
    std::string text = captured.Text();
    EXPECT_EQ(scope->GetUser(), sentry::User{.id = c.wantUserId});
    EXPECT_EQ(text.find("failed to retrieve server ID: open ") != std::string::npos, c.wantIdLine)
        << text;
    EXPECT_EQ(text.find("failed to retrieve OS release: open ") != std::string::npos, c.wantOsLine)
        << text;
    auto tags = scope->Tags();
    // The count is checked first because indexing a map with a missing key would insert an empty
    // string, and an absent tag would look like an empty one.
    EXPECT_EQ(tags.count("os.version") ? std::optional(tags["os.version"]) : std::nullopt,
              c.wantOsTag);
  }
}

TEST_F(SentrySetupTest, OwnAddressAnswerBecomesTheTag) {
  server_->SetResponseFor("/ip", 200, "198.51.100.20");
  SentrySetupOptions o = Options();
  o.ownIpUrl = server_->url() + "/ip";
  auto scope = std::make_shared<sentry::Scope>();
  ASSERT_TRUE(NewSentryLogger("n", "v", o, scope).has_value());
  EXPECT_EQ(scope->Tags()["server_ip"], "198.51.100.20");

  server_->SetResponseFor("/ip", 200, "");
  // A second scope is needed: on the first, the address from the earlier call would still be there
  // and hide that an empty answer sets no tag.
  auto empty = std::make_shared<sentry::Scope>();
  ASSERT_TRUE(NewSentryLogger("n", "v", o, empty).has_value());
  EXPECT_EQ(empty->Tags().count("server_ip"), 0u);
}

TEST_F(SentrySetupTest, SwitchAndTagsAtEveryStart) {
  auto scope = std::make_shared<sentry::Scope>();
  auto hook = NewSentryLogger("n", "v", Options(), scope).value();
  struct Case {
    std::string sentry;
    bool wantEnabled;
  };
  // The expected state changes with each row, so no row passes just because the one before it left
  // the switch in place. "OFF" enables because the comparison with "off" is exact, and a URL is
  // treated like any other text that is not "off".
  const Case cases[] = {{"off", false}, {"OFF", true}, {"", false}, {"https://k@h/1", true}};
  for (const Case& c : cases) {
    Config cfg;
    cfg.Sentry = c.sentry;
    CapturedLog captured;
    StartErrorReporting(hook.get(), cfg);
    EXPECT_EQ(hook->IsEnabled(), c.wantEnabled) << c.sentry;
    EXPECT_NE(captured.Text().find(c.wantEnabled ? "msg=\"sentry error reporting is enabled.\""
                                                 : "msg=\"sentry error reporting is disabled.\""),
              std::string::npos)
        << c.sentry;
  }

  Config two;
  two.RBL = {"a.example", "b.example"};
  StartErrorReporting(hook.get(), two);
  Config none;
  none.RBLTimeout = 0;
  StartErrorReporting(hook.get(), none);
  auto tags = scope->Tags();
  EXPECT_EQ(tags["rbl0"], "nil");
  EXPECT_EQ(tags["rbl1"], "b.example");  // tags are never removed
  EXPECT_EQ(tags["rbl_timeout"], "0");

  // With no hook, both calls must return without touching it.
  StartErrorReporting(nullptr, none);
  StopErrorReporting(nullptr);
}

TEST_F(SentrySetupTest, SetupLeavesTheHookDisabledOnTheLogger) {
  log::Logger logger;
  logger.SetOutput(fileno(stderr));
  CapturedLog captured;
  // This overload passes no scope, so the tags land on the process-wide one and remain there after
  // the test. The full path checks that the name tag is cut down to its last element.
  auto hook = SetupErrorReporting("/usr/sbin/quorvane-pam", Options(), logger);
  ASSERT_NE(hook, nullptr);
  EXPECT_FALSE(hook->IsEnabled());
  EXPECT_EQ(hook->scope().Tags()["name"], "quorvane-pam");
  EXPECT_EQ(hook->scope().Tags()["version"], std::string(build::kPackageVersion));
  logger.Log(Level::kError, "not reported while disabled");
  EXPECT_TRUE(Events().empty());

  Config cfg;
  cfg.Sentry = "on";
  StartErrorReporting(hook.get(), cfg);
  logger.Log(Level::kError, "reported");
  // The flush inside this call is what gets the report to the server before Events() reads the
  // requests; the hook is not closed here.
  StopErrorReporting(hook.get());
  std::vector<json> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "reported");
}

TEST_F(SentrySetupTest, SetupWithoutAClientDisablesReporting) {
  log::Logger logger;
  SentrySetupOptions o = Options();
  // Without a scheme the DSN is rejected and no client is made. Two log lines follow from it: one
  // from NewSentryLogger with the cause, and one from SetupErrorReporting, which repeats the
  // hook's error in its "error" field and returns null.
  o.dsn = "not a dsn";
  CapturedLog captured;
  EXPECT_EQ(SetupErrorReporting("quorvane-pam", o, logger), nullptr);
  std::string text = captured.Text();
  EXPECT_NE(text.find("msg=\"failed to create sentry client: invalid DSN: missing scheme\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"sentry reporting will be disabled: no client provided\" "
                      "error=\"no client provided\""),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace qv::agent
