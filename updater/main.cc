// tavro-updater: installs a new copy of the host application over the running
// one. See flows.h for the command line and the exit statuses.
#include "common/stdio.h"
#include "updater/flows.h"
#include "updater/settings.h"

int main(int argc, char** argv) {
  tavro::ensure_std_streams();
  return tavro::updater::updater_main(argc, argv, tavro::updater::build_settings());
}
