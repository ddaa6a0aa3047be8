// tavro-crm: Canon Cinema RAW Light clips through the Canon CRM SDK.
//
//   tavro-crm info|gray|rgb <clip> [w h [first count]]
//
// info prints the clip information object; gray and rgb stream frames of w x h in
// frame order. The exit status tells the caller what happened (cliptool/args.h).
#include <cstdio>
#include <optional>

#include "cliptool/args.h"
#include "cliptool/output.h"
#include "common/stdio.h"
#include "crm/frames.h"
#include "crm/info.h"

int main(int argc, char** argv) {
  tavro::ensure_std_streams();
  cliptool::ignore_sigpipe();
  cliptool::Args args;
  if (const std::optional<int> status =
          cliptool::parse_args("tavro-crm", false, argc, argv, stderr, &args)) {
    return *status;
  }
  if (args.command == cliptool::Command::kInfo) return crm::cmd_info(args.clip);
  return crm::cmd_frames(args.clip, args.w, args.h, args.gray, args.first, args.count);
}
