/*
 * Checks that entries held back in an Overlay and merged later give the same record as direct
 * recording. The tests add entries at hand-picked seconds, read them back with Of, and then either
 * drop them with Written or replay them with ApplyEntries.
 */
#include "agent/store/overlay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::agent {
namespace {

const LockConfig kSettings{300, 3, 300, ""};

// A clear gets its own marker, since an attempt's text may be empty too.
std::vector<std::string> Texts(const Overlay::Pending& p) {
  std::vector<std::string> texts;
  for (const OverlayEntry& e : p.entries) texts.push_back(e.clear ? "<clear>" : e.text);
  return texts;
}

TEST(OverlayTest, KeepsWhatAMergeNeedsInArrivalOrder) {
  Overlay o;
  o.Add("k", kSettings, {{"a", 100, false}, {"b", 110, false}}, 10);
  o.Add("k", kSettings, {{"a", 120, false}}, 10);  // still counting: adds nothing
  // With a period of 300, the attempt at 100 counts through 400, so 401 is the first second that
  // adds the text again.
  o.Add("k", kSettings, {{"a", 401, false}}, 10);  // stopped counting: counts anew
  EXPECT_EQ(Texts(o.Of("k")), (std::vector<std::string>{"a", "b", "a"}));
  o.Add("k", kSettings, {{"", 402, true}, {"c", 403, false}}, 10);
  EXPECT_EQ(Texts(o.Of("k")), (std::vector<std::string>{"<clear>", "c"}))
      << "a success makes what came before it irrelevant";
  EXPECT_EQ(o.EntryCount(), 2u);

  // Written up to what a read merged: entries added since stay.
  const uint64_t seen = o.Of("k").seq;
  // This entry gets a sequence number above `seen`, which is why Written leaves it.
  o.Add("k", kSettings, {{"d", 404, false}}, 10);
  o.Written("k", seen);
  EXPECT_EQ(Texts(o.Of("k")), (std::vector<std::string>{"d"}));
  o.Written("k", o.Of("k").seq);
  EXPECT_TRUE(o.Empty());
  EXPECT_EQ(o.EntryCount(), 0u);
}

TEST(OverlayTest, MergeGivesWhatTheStoreWouldHaveRecorded) {
  Record stored;
  ASSERT_TRUE(AddAttempt(stored, "a", 100, kSettings));
  Record live = stored;
  // At 420 only b and c count, one short of the three that lock; a merge that still counted a
  // would lock 10 seconds early.
  for (auto [text, at] : {std::pair{"b", 200}, std::pair{"c", 420}, std::pair{"d", 430}}) {
    AddAttempt(live, text, at, kSettings);
  }
  Overlay o;
  o.Add("k", kSettings, {{"b", 200, false}}, 10);
  o.Add("k", kSettings, {{"c", 420, false}, {"d", 430, false}}, 10);
  Record merged = stored;
  auto pending = o.Of("k");
  EXPECT_TRUE(ApplyEntries(merged, pending.entries, pending.settings));
  EXPECT_EQ(merged, live);
  // b, c and d count at 430 (a stopped at 400): the lock starts then, not when merged.
  EXPECT_EQ(merged.LockExpireAt, 430 + 300);
  EXPECT_FALSE(merged.Attempts->contains("a"));
}

TEST(OverlayTest, EachKeyKeepsItsNewestEntriesAfterItsClear) {
  Overlay o;
  std::vector<OverlayEntry> many{{"", 1, true}};
  // The texts differ, so none is skipped as still counting although all share one second.
  for (int i = 0; i < 1000; ++i) many.push_back({std::to_string(i), 2, false});
  o.Add("k", kSettings, many, 10);
  auto kept = o.Of("k");
  ASSERT_EQ(kept.entries.size(), 4 * kMaxAttemptsKept);
  EXPECT_TRUE(kept.entries.front().clear);
  EXPECT_EQ(kept.entries.back().text, "999");
  // The clear takes one place, leaving 4 * kMaxAttemptsKept - 1 for the newest of the attempts 0
  // to 999.
  EXPECT_EQ(kept.entries[1].text, std::to_string(1000 - 4 * kMaxAttemptsKept + 1));
}

}  // namespace
}  // namespace qv::agent
