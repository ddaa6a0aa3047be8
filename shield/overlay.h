// The overlay's life: start-up, the 0.4-second tick, the two buttons, the
// signals and the one way it ends.
#pragma once

#include "shield/overlay_args.h"

namespace tavro::shield {

// Runs the overlay until Unlock, Stop, the time limit, the watched process's
// exit, SIGTERM or SIGINT, and returns the exit status, which is always 0.
// Prints nothing. Without an X display it runs without panels and still ends
// the same ways. Call once, from the main thread; SIGTERM and SIGINT may be
// blocked on entry (they are unblocked once their handlers are in place).
int runOverlay(const OverlayArgs& args);

}  // namespace tavro::shield
