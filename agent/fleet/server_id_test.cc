/*
 * Checks which ids pass as a server id, and that ResolveServerId returns a configured one
 * unchanged or derives a stable one from the machine.
 */
#include "agent/fleet/server_id.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv::agent::fleet {
namespace {

TEST(FleetServerIdTest, TheFormIsCheckedCharacterByCharacter) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The length given in the last case keeps the NUL inside the id; without it the string would end
  // after "a".
  const std::vector<Case> cases = {
      {"web-01", true},
      {"A_z-9", true},
      {std::string(64, 'a'), true},
      {"", false},
      {std::string(65, 'a'), false},
      {"web.01", false},
      {"web 01", false},
      {"web*", false},
      {"web>", false},
      {"wéb", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidServerId(c.id), c.ok) << c.id;
    // An empty id is not valid, yet here it means "not configured" and the machine is asked, so
    // that result is not checked.
    auto r = ResolveServerId(c.id);
    if (c.ok) {
      ASSERT_TRUE(r) << c.id;
      EXPECT_EQ(*r, c.id);
    } else if (!c.id.empty()) {
      EXPECT_FALSE(r) << c.id;
    }
  }
}

TEST(FleetServerIdTest, TheDefaultIsAnAppSpecificHashOfTheMachineId) {
  std::string machineId;
  std::ifstream("/etc/machine-id") >> machineId;
  if (machineId.size() != 32) GTEST_SKIP() << "SKIP: no /etc/machine-id on this machine";
  auto id = ResolveServerId("");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->size(), 32u);
  EXPECT_TRUE(ValidServerId(*id));
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
  EXPECT_NE(*id, machineId) << "the raw machine id must not be published";
  EXPECT_EQ(*ResolveServerId(""), *id) << "stable across calls";
}

}  // namespace
}  // namespace qv::agent::fleet
