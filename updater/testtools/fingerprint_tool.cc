// Prints the fingerprint of each tree named on the command line, in hex, like
// sha256sum does for files. For the demo and for looking at bundles by hand.
#include <cstdio>

#include "updater/fingerprint.h"

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    tavro::updater::Digest digest{};
    if (tavro::updater::fingerprint(argv[i], digest) != 0) {
      std::fprintf(stderr, "updater_fingerprint: cannot fingerprint %s\n", argv[i]);
      status = 1;
      continue;
    }
    for (unsigned char byte : digest) std::printf("%02x", byte);
    std::printf("  %s\n", argv[i]);
  }
  return status;
}
