#include "agent/fleet/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/config.h"
#include "tests/support/temp_dir.h"

namespace qv::agent::fleet {
namespace {

TEST(FleetSettingsTest, NatsUrlsAreCheckedAgainstTheTransport) {
  struct Case {
    std::vector<std::string> urls;
    bool ca, creds, ok;
  };
  const std::vector<Case> cases = {
      {{"nats://127.0.0.1:4222", "127.0.0.2:4223", "nats://[::1]:4222/"}, false, false, true},
      {{"nats://localhost:4222"}, false, false, true},
      {{"nats://10.0.0.5:4222"}, false, false, false},
      {{"nats://127.0.0.1:4222", "nats://nats1.example:4222"}, false, false, false},
      {{"nats://nats1.example:4222"}, true, false, true},
      {{"nats://nats1.example:4222"}, false, true, true},
      {{"tls://nats1.example:4222"}, true, true, true},
      {{"tls://127.0.0.1:4222"}, false, false, false},
      {{"nats://u:secret@127.0.0.1:4222"}, false, false, false},
      {{"http://127.0.0.1:4222"}, false, false, false},
      {{"nats://127.0.0.1"}, false, false, false},
      {{"nats://127.0.0.1:0"}, false, false, false},
      {{"nats://:4222"}, false, false, false},
  };
  for (const Case& c : cases) {
    auto st = CheckNatsUrls(c.urls, c.ca, c.creds);
    EXPECT_EQ(st.has_value(), c.ok) << c.urls.back() << (st ? "" : ": " + st.error().message());
    if (!st) {
      EXPECT_EQ(st.error().message().find("secret"), std::string::npos);
    }
  }
}

TEST(FleetSettingsTest, StreamAndSubjectNames) {
  EXPECT_TRUE(ValidStreamName("QV_FLEET"));
  EXPECT_FALSE(ValidStreamName("QV.FLEET"));
  EXPECT_FALSE(ValidStreamName(""));
  for (std::string_view ok : {"qvfleet", "prod.qvfleet", "a-b.c_d"}) {
    EXPECT_TRUE(ValidSubjectPrefix(ok)) << ok;
  }
  for (std::string_view bad : {"", ".qv", "qv.", "qv..x", "qv.*", "qv.>", "q v"}) {
    EXPECT_FALSE(ValidSubjectPrefix(bad)) << bad;
  }
}

// A setting that fails its check leaves the fleet off with one problem naming the key; the
// rest of the configuration loads as usual.
TEST(FleetSettingsTest, ABadSettingLeavesTheFleetOff) {
  testsupport::TempDir dir;
  struct Case {
    std::string body;
    std::string key;  // empty: the fleet is on
  };
  const std::vector<Case> cases = {
      {"fleet_nats_url = nats://127.0.0.1:4222, nats://127.0.0.1:4223\n", ""},
      {"fleet_nats_url = nats://192.0.2.1:4222\n", "fleet_nats_url"},
      {"fleet_nats_url = nats://192.0.2.1:4222\nfleet_nats_ca_file = /ca.pem\n", ""},
      {"fleet_nats_url = nats://127.0.0.1:4222\nfleet_server_id = web.01\n", "fleet_server_id"},
      {"fleet_nats_url = nats://127.0.0.1:4222\nfleet_subject = qv.*\n", "fleet_subject"},
      {"fleet_nats_url = nats://127.0.0.1:4222\nfleet_stream = a b\n", "fleet_stream"},
      {"fleet_server_id = web.01\n", "-"},  // fleet off anyway: nothing is checked
  };
  for (const Case& c : cases) {
    const std::string path = dir / "qzx.ini";
    std::ofstream(path) << "USER_LOCK_ATTEMPTS = 7\n" << c.body;
    std::vector<ConfigProblem> problems;
    auto cfg = ConfigLoad(path, problems);
    ASSERT_TRUE(cfg) << c.body;
    EXPECT_EQ(cfg->UserLock.Attempts, 7);
    std::vector<std::string> fleetProblems;
    for (const auto& p : problems) {
      if (p.text.starts_with("fleet_")) fleetProblems.push_back(p.text);
    }
    if (c.key.empty()) {
      EXPECT_FALSE(cfg->FleetNatsUrls.empty()) << c.body;
      EXPECT_TRUE(fleetProblems.empty()) << c.body;
    } else if (c.key == "-") {
      EXPECT_TRUE(cfg->FleetNatsUrls.empty()) << c.body;
      EXPECT_TRUE(fleetProblems.empty()) << c.body;
    } else {
      EXPECT_TRUE(cfg->FleetNatsUrls.empty()) << c.body;
      ASSERT_EQ(fleetProblems.size(), 1u) << c.body;
      EXPECT_TRUE(fleetProblems[0].starts_with(c.key + ":")) << fleetProblems[0];
    }
  }
}

}  // namespace
}  // namespace qv::agent::fleet
