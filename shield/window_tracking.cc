#include "shield/window_tracking.h"

namespace tavro::shield {

std::vector<PremiereWindow> premiereWindows(const std::vector<WindowEntry>& windows) {
  std::vector<PremiereWindow> found;
  for (const WindowEntry& entry : windows) {
    if (entry.ownerName.find("Premiere") == std::string::npos) continue;
    if (entry.layer < 0 || entry.layer > kMaxPremiereLayer) continue;
    // Too small to be anything the user works in (title-less strips, stubs).
    if (!(entry.bounds.width > 60 && entry.bounds.height > 40)) continue;
    found.push_back({entry.bounds, entry.layer});
  }
  return found;
}

Rect toCocoa(const Rect& rect, double flipHeight) {
  return {rect.x, flipHeight - rect.y - rect.height, rect.width, rect.height};
}

void updateShield(WindowListSource& source, double flipHeight, ShieldPanel& shield) {
  const std::vector<PremiereWindow> windows = premiereWindows(source.windowList());

  // The largest document window is the main one; among equals the front-most.
  const PremiereWindow* main = nullptr;
  for (const PremiereWindow& window : windows) {
    if (window.layer != 0) continue;
    if (main == nullptr ||
        window.rect.width * window.rect.height > main->rect.width * main->rect.height) {
      main = &window;
    }
  }
  if (main == nullptr) {
    shield.orderOut();
    return;
  }

  // Dialogs, palettes and second document windows over the main window's
  // centre need the user's hands: step aside while they are there.
  for (const PremiereWindow& window : windows) {
    if (window.rect != main->rect &&
        main->rect.containsPoint(window.rect.midX(), window.rect.midY())) {
      shield.orderOut();
      return;
    }
  }

  const Rect target = toCocoa(main->rect, flipHeight);
  if (shield.frame() != target) shield.setFrame(target);
  if (!shield.isVisible()) shield.orderFrontRegardless();
}

}  // namespace tavro::shield
