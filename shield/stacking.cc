/*
 * Compares a stacking order with the one the levels call for and returns the moves that restore
 * it, without touching a server. The raise and the shield's move are decided separately, so one,
 * both or neither can be set.
 */
#include "shield/stacking.h"

namespace tavro::shield {

StackingFix fixStacking(const std::vector<StackedWindow>& bottomToTop,
                        const std::function<bool(uint32_t)>& belowShieldLevel) {
  using Kind = StackedWindow::Kind;
  StackingFix fix;
  const int count = static_cast<int>(bottomToTop.size());

  int lowestTopPanel = -1;
  int shield = -1;
  for (int i = 0; i < count; ++i) {
    if (bottomToTop[i].kind == Kind::kTopPanel && lowestTopPanel < 0) lowestTopPanel = i;
    if (bottomToTop[i].kind == Kind::kShield) shield = i;
  }
  if (lowestTopPanel >= 0) {
    for (int i = lowestTopPanel + 1; i < count && !fix.raiseTopPanels; ++i) {
      fix.raiseTopPanels = bottomToTop[i].kind != Kind::kTopPanel;
    }
  }
  if (shield < 0) return fix;

  int target = -1;  // the topmost foreign window below the shield's level
  for (int i = count - 1; i >= 0 && target < 0; --i) {
    if (bottomToTop[i].kind == Kind::kForeign && belowShieldLevel(bottomToTop[i].id)) target = i;
  }
  // In place: above the target with only the overlay's own windows between.
  bool inPlace = shield > target;
  // In the order a, N, S with N at a higher level, the target is index 0; N at index 1 is foreign,
  // so the shield must move down to just above a.
  for (int i = target + 1; i < shield && inPlace; ++i) {
    inPlace = bottomToTop[i].kind != Kind::kForeign;
  }
  if (!inPlace) {
    fix.moveShield = true;
    fix.shieldAbove = target >= 0 ? bottomToTop[target].id : 0;
  }
  return fix;
}

}  // namespace tavro::shield
