/*
 * Checks the notice that sums up firmware updates as they end. Each case adds its ends to a new
 * tally and compares title and summary: a single end names the board's address, several give
 * counts, with the updated boards first whatever the order of arrival.
 */
#include "update_ends.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvo {
namespace {

struct TallyCase {
  std::vector<UpdateEnd> ends;
  std::string title;
  std::string summary;
};

TEST(UpdateEndTally, SumsUpTheEndedUpdatesInOneLine) {
  const UpdateEnd back{"10.0.0.5", true};
  const UpdateEnd gone{"10.0.0.6", false};
  const std::vector<TallyCase> cases = {
      {{back}, "Firmware update finished", "The board at 10.0.0.5 was updated"},
      {{gone}, "Firmware update finished", "The board at 10.0.0.6 did not come back"},
      {{back, back}, "Firmware updates finished", "2 boards updated"},
      {{gone, gone, gone}, "Firmware updates finished", "3 boards did not come back"},
      {{back, gone, back}, "Firmware updates finished", "2 boards updated, 1 did not come back"},
      {{gone, back}, "Firmware updates finished", "1 board updated, 1 did not come back"},
  };
  for (const TallyCase& c : cases) {
    UpdateEndTally tally;
    for (const UpdateEnd& end : c.ends) {
      tally.add(end);
    }
    EXPECT_FALSE(tally.empty());
    EXPECT_EQ(tally.title(), c.title) << c.summary;
    EXPECT_EQ(tally.summary(), c.summary);
  }
}

TEST(UpdateEndTally, StartsFromNothingWhenCleared) {
  UpdateEndTally tally;
  EXPECT_TRUE(tally.empty());
  tally.add({"10.0.0.5", true});
  tally.add({"10.0.0.6", false});
  tally.clear();
  EXPECT_TRUE(tally.empty());
  // One end after clear() must give the form with the address again; counts left over from before
  // would turn it into a sum of several boards.
  tally.add({"10.0.0.7", true});
  EXPECT_EQ(tally.summary(), "The board at 10.0.0.7 was updated");
}

}  // namespace
}  // namespace tolvo
