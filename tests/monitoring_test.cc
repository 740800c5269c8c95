// The shipped monitoring: the Prometheus alert rules pass promtool's checks and their own unit
// tests, and every query of the rules and of the Grafana dashboard is valid PromQL naming only
// series (and label values) that the built daemon exports on its /metrics.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "platform/http/http.h"
#include "tests/support/daemon.h"
#include "tests/support/module_client.h"
#include "tests/support/needs.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Env;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

bool OnPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `command` in a shell; its exit status, and its output in `out`.
int Shell(const std::string& command, std::string& out, const TempDir& dir) {
  const std::string file = dir / "run.out";
  int st = std::system((command + " >'" + file + "' 2>&1").c_str());
  out = ReadFile(file);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// What an exposition exports: each series name with the label pairs ("label=value") it has.
std::map<std::string, std::set<std::string>> Exported(const std::string& text) {
  std::map<std::string, std::set<std::string>> out;
  std::istringstream lines(text);
  const std::regex pair(R"re(([a-zA-Z_]+)="([^"]*)")re");
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t end = line.find_first_of("{ ");
    auto& labels = out[line.substr(0, end)];
    if (line[end] != '{') continue;
    const std::string inside = line.substr(end + 1, line.find('}') - end - 1);
    for (std::sregex_iterator it(inside.begin(), inside.end(), pair), e; it != e; ++it) {
      labels.insert((*it)[1].str() + "=" + (*it)[2].str());
    }
  }
  return out;
}

// Each of the daemon's series a query names (name{...} or a bare name), with the label pairs
// its equality matchers ask for.
std::vector<std::pair<std::string, std::vector<std::string>>> Selectors(const std::string& expr) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  const std::regex selector(R"((quorvane_pam_[a-z0-9_]+)(\{([^}]*)\})?)");
  const std::regex equal(R"re(([a-zA-Z_]+)="([^"]*)")re");
  for (std::sregex_iterator it(expr.begin(), expr.end(), selector), e; it != e; ++it) {
    std::vector<std::string> wanted;
    const std::string inside = (*it)[3].str();
    for (std::sregex_iterator m(inside.begin(), inside.end(), equal); m != e; ++m) {
      const std::string label = (*m)[1].str();
      // What Prometheus adds to every series; not the daemon's.
      if (label != "instance" && label != "job") wanted.push_back(label + "=" + (*m)[2].str());
    }
    out.emplace_back((*it)[1].str(), std::move(wanted));
  }
  return out;
}

// The queries of the dashboard's panels.
std::vector<std::string> DashboardQueries(const json& dashboard) {
  std::vector<std::string> out;
  for (const json& panel : dashboard.at("panels")) {
    for (const json& target : panel.at("targets")) out.push_back(target.at("expr"));
  }
  return out;
}

class MonitoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_NEEDS(OnPath("promtool"), "promtool (Debian's prometheus)");
    QV_NEEDS(!Env("QV_SOURCE_DIR").empty(), "the source tree (QV_SOURCE_DIR)");
    examples_ = Env("QV_SOURCE_DIR") + "/packaging/examples";
  }

  std::string examples_;
  TempDir dir_;
};

TEST_F(MonitoringTest, AlertRulesPassPromtoolsCheckAndTheirUnitTests) {
  std::string out;
  EXPECT_EQ(Shell("promtool check rules '" + examples_ + "/quorvane-pam-alerts.yml'", out, dir_), 0)
      << out;
  EXPECT_EQ(Shell("cd '" + Env("QV_SOURCE_DIR") + "/tests/monitoring' && promtool test rules " +
                      "alerts.test.yml",
                  out, dir_),
            0)
      << out;
}

TEST_F(MonitoringTest, EveryQueryIsValidAndNamesWhatTheDaemonExports) {
  constexpr const char* kKey = "monitoring-test-key";
  testsupport::WriteKeyFile(dir_ / "key", kKey);
  WriteFile(dir_ / "qzx.ini", testsupport::LocalConfig(dir_));
  testsupport::Daemon daemon(testsupport::LocalOptions(dir_));
  // Series with labels of requests appear with the first of them.
  auto send = [&](const std::string& type, std::optional<std::vector<std::string>> hashes) {
    return testsupport::Exchange(
        dir_ / "mod.sock", testsupport::SignedRequest(
                               testsupport::MakeRequest(type, "alice", "192.0.2.7", hashes), kKey));
  };
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(dir_ / "daemon.log").find("msg=\"Starting quorvane-pam\"") != std::string::npos;
  })) << daemon.Stderr();
  ASSERT_TRUE(send("check", std::nullopt));
  EXPECT_EQ(send("failed", std::vector<std::string>{"pw"}), std::nullopt);
  http::ClientOptions co;
  co.unixSocket = dir_ / "admin.sock";
  co.timeout = 10s;
  http::Client admin(co);
  std::string exposition;
  ASSERT_TRUE(WaitUntil([&] {
    auto r = admin.Get("http://localhost/metrics");
    if (!r || r->status != 200) return false;
    exposition = r->body;
    return true;
  })) << daemon.Stderr();
  const auto exported = Exported(exposition);

  const json dashboard =
      json::parse(ReadFile(examples_ + "/quorvane-pam-dashboard.json"), nullptr, false);
  ASSERT_TRUE(dashboard.is_object()) << "the dashboard is JSON";
  std::vector<std::string> queries = DashboardQueries(dashboard);
  ASSERT_FALSE(queries.empty());
  // The dashboard's queries as recording rules, with Grafana's variables filled in, so that
  // promtool parses them as Prometheus would.
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  for (size_t i = 0; i < queries.size(); ++i) {
    std::string q = std::regex_replace(queries[i], std::regex(R"(\$__rate_interval)"), "5m");
    q = std::regex_replace(q, std::regex(R"(\$instance)"), ".*");
    rules += "      - record: dashboard:query" + std::to_string(i) +
             "\n        expr: " + json(q).dump() + "\n";
  }
  WriteFile(dir_ / "dashboard-rules.yml", rules);
  std::string out;
  EXPECT_EQ(Shell("promtool check rules '" + dir_ / "dashboard-rules.yml" + "'", out, dir_), 0)
      << out;

  for (const std::string& q : queries) EXPECT_FALSE(Selectors(q).empty()) << q;
  // The rules file as a whole: its expressions and the names its texts give.
  queries.push_back(ReadFile(examples_ + "/quorvane-pam-alerts.yml"));
  for (const std::string& q : queries) {
    for (const auto& [name, labels] : Selectors(q)) {
      auto it = exported.find(name);
      ASSERT_NE(it, exported.end()) << name << " in " << q << "\nis not exported:\n" << exposition;
      for (const std::string& label : labels) {
        EXPECT_TRUE(it->second.contains(label)) << name << " has no series with " << label;
      }
    }
  }
}

}  // namespace
}  // namespace qv
