// tavro-lumagrab: see sysmedia/lumagrab.h.
#include <signal.h>
#include <unistd.h>

#include "common/stdio.h"
#include "sysmedia/lumagrab.h"
#include "sysmedia/media.h"

int main(int argc, char** argv) {
  tavro::ensure_std_streams();
  // A reader that goes away shows as a failed write, ending the run with 4.
  signal(SIGPIPE, SIG_IGN);
  // The usage line is the only text this program writes.
  sysmedia::quiet_ffmpeg_log();
  return sysmedia::lumagrab_run(argc, argv, STDOUT_FILENO, STDERR_FILENO);
}
