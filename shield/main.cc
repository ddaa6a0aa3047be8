// tavro-shield: keeps the user's hands off Premiere while the assistant works.
//   tavro-shield [watchPid [maxSeconds [label [stopFile]]]]
#include <signal.h>

#include "common/stdio.h"
#include "shield/overlay.h"
#include "shield/overlay_args.h"

int main(int argc, char** argv) {
  tavro::ensure_std_streams();
  // Held back until runOverlay's handlers are in place, so that SIGTERM or
  // SIGINT at any moment ends the overlay in order.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  const tavro::shield::OverlayArgs args = tavro::shield::parseOverlayArgs(argc, argv);
  return tavro::shield::runOverlay(args);
}
