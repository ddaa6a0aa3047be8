// Standard output as the tools use it: a pipe the host may close early.
#ifndef CLIPTOOL_OUTPUT_H_
#define CLIPTOOL_OUTPUT_H_

#include <cstddef>
#include <cstdio>

namespace cliptool {

// Ignores SIGPIPE for the whole process, so that a reader closing standard
// output shows up as a failed (short) write, ending the run with status 6,
// instead of killing the tool. Call once at the start of main.
void ignore_sigpipe();

// Writes all `size` bytes to `out`, first flushing what `out` buffers, and
// returns true only when every byte went out. Writes go straight to the
// stream's file descriptor through tavro::write_all (common/stdio.h), so a
// closed reader is seen at this very call, not at a later flush; interrupted
// and partial writes are resumed, and a non-blocking pipe is waited on.
bool write_fully(FILE* out, const void* data, size_t size);

}  // namespace cliptool

#endif  // CLIPTOOL_OUTPUT_H_
