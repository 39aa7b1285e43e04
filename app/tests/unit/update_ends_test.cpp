/*
 * Checks how a tally words the ended updates added to it. A lone end keeps its board name and row
 * text, while several become counts by outcome kind under a plural title. Clearing must bring the
 * tally back to the lone-end wording.
 */
#include "update_ends.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvo {
namespace {

using board::OutcomeKind;

struct TallyCase {
  // Added in this order; a repeated end counts again, so back twice gives "2 boards updated".
  std::vector<UpdateEnd> ends;
  std::string title;
  std::string summary;
};

TEST(UpdateEndTally, SumsUpTheEndedUpdatesInOneLineWithTheRowsTexts) {
  const UpdateEnd back{"rack-a", OutcomeKind::updated, "Updated to 2.5.0"};
  const UpdateEnd gone{"rack-b", OutcomeKind::lost, "Did not come back"};
  const UpdateEnd same{"rack-c", OutcomeKind::unchanged, "Still on 2.4.0"};
  const UpdateEnd refused{"rack-d", OutcomeKind::start_refused, "Start refused (HTTP 503)"};
  const UpdateEnd failed{"rack-e", OutcomeKind::start_failed, "Start failed: no answer in 5 s"};
  // Groups don't follow arrival order: in the last case the updated board is added fourth but
  // comes first. "board" or "boards" agrees with the first count and is left out of later groups.
  const std::vector<TallyCase> cases = {
      {{back}, "Firmware update finished", "rack-a: Updated to 2.5.0"},
      {{gone}, "Firmware update finished", "rack-b: Did not come back"},
      {{refused}, "Firmware update finished", "rack-d: Start refused (HTTP 503)"},
      {{back, back}, "Firmware updates finished", "2 boards updated"},
      {{gone, gone, gone}, "Firmware updates finished", "3 boards did not come back"},
      {{back, gone, back}, "Firmware updates finished", "2 boards updated, 1 did not come back"},
      {{gone, back}, "Firmware updates finished", "1 board updated, 1 did not come back"},
      {{failed, same, refused, back, failed},
       "Firmware updates finished",
       "1 board updated, 1 still on the old firmware, 2 start failed, 1 start refused"},
  };
  for (const TallyCase& c : cases) {
    UpdateEndTally tally;
    for (const UpdateEnd& end : c.ends) {
      tally.add(end);
    }
    EXPECT_FALSE(tally.empty());
    // Titles repeat between cases, so the summary identifies the failing one.
    EXPECT_EQ(tally.title(), c.title) << c.summary;
    EXPECT_EQ(tally.summary(), c.summary);
  }
}

TEST(UpdateEndTally, StartsFromNothingWhenCleared) {
  UpdateEndTally tally;
  EXPECT_TRUE(tally.empty());
  tally.add({"rack-a", OutcomeKind::updated, "Updated to 2.5.0"});
  tally.add({"rack-b", OutcomeKind::lost, "Did not come back"});
  tally.clear();
  EXPECT_TRUE(tally.empty());
  tally.add({"rack-c", OutcomeKind::updated, "Updated to 2.5.0"});
  // Leftover ends would give "2 boards updated, 1 did not come back" here.
  EXPECT_EQ(tally.summary(), "rack-c: Updated to 2.5.0");
}

}  // namespace
}  // namespace tolvo
