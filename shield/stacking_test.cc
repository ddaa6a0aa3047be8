// Restacking by level: which panel moves where, for stacking orders written
// bottom to top as letters.
#include "shield/stacking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::shield {
namespace {

// Windows by letter, id = the letter's code:
//   a-z  foreign windows below the shield's level (document windows, dialogs)
//   P N  foreign pop-up menu and notification: the shield's level or higher
//   S    the shield;  G H  the glow and the banner (top panels)
std::vector<StackedWindow> stack(const std::string& letters) {
  std::vector<StackedWindow> out;
  for (const char c : letters) {
    StackedWindow w;
    w.id = static_cast<uint32_t>(c);
    if (c == 'S') w.kind = StackedWindow::Kind::kShield;
    if (c == 'G' || c == 'H') w.kind = StackedWindow::Kind::kTopPanel;
    out.push_back(w);
  }
  return out;
}

TEST(FixStacking, KeepsEachPanelAtItsLevel) {
  struct Case {
    const char* why;
    const char* order;  // bottom to top
    StackingFix fix;
  };
  const Case cases[] = {
      {"in place", "abSGH", {}},
      {"a pop-up menu over the editor stays over the shield", "abSPGH", {}},
      {"a notification opened before the shield was shown stays above it", "aNSGH",
       {true, 'a', false}},
      {"the editor raised itself over everything", "bSGHa", {true, 'a', true}},
      {"the editor raised over the shield only", "bSaGH", {true, 'a', false}},
      {"a newly shown shield went over a pop-up menu", "aPGHS", {true, 'a', true}},
      {"a pop-up over the top panels", "aSGHP", {false, 0, true}},
      {"the top panels' own order is theirs", "aSHG", {}},
      {"a window between the top panels", "aSGbH", {true, 'b', true}},
      {"nothing below the shield's level: the shield goes to the bottom", "PSGH", {true, 0, false}},
      {"nothing below its level and nothing under it", "SPGH", {}},
      {"no shield on screen: only the top panels matter", "abGHP", {false, 0, true}},
      {"no top panels", "aSb", {true, 'b', false}},
      {"nothing at all", "", {}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> asked;
    const StackingFix fix = fixStacking(stack(c.order), [&](uint32_t id) {
      asked.push_back(id);
      return id >= 'a' && id <= 'z';
    });
    EXPECT_EQ(fix, c.fix) << c.why << ": " << c.order << " gave move " << fix.moveShield
                          << " above '" << static_cast<char>(fix.shieldAbove) << "' raise "
                          << fix.raiseTopPanels;
    for (const uint32_t id : asked) {
      EXPECT_FALSE(id == 'S' || id == 'G' || id == 'H') << c.why << ": asked about its own panel";
    }
  }
}

TEST(FixStacking, AsksOnlyFromTheTopDownToTheFirstLowerWindow) {
  // Levels cost requests: below the topmost lower window nothing is asked.
  std::vector<uint32_t> asked;
  fixStacking(stack("abcSPGHP"), [&](uint32_t id) {
    asked.push_back(id);
    return id >= 'a' && id <= 'z';
  });
  EXPECT_EQ(asked, (std::vector<uint32_t>{'P', 'P', 'c'}));
}

}  // namespace
}  // namespace tavro::shield
