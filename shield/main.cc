// tavro-shield: keeps the user's hands off Premiere while the assistant works.
//   tavro-shield [watchPid [maxSeconds [label [stopFile]]]]
#include "shield/overlay.h"
#include "shield/overlay_args.h"

int main(int argc, char** argv) {
  const tavro::shield::OverlayArgs args = tavro::shield::parseOverlayArgs(argc, argv);
  return tavro::shield::runOverlay(args);
}
