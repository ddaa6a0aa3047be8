// The SDK-wide state: started or not, the last error, and the switches tests use to
// make the stand-in fail on purpose or record the calls it receives (README.md).
#ifndef CRMSDK_CONTROL_H_
#define CRMSDK_CONTROL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace crmsdk {

// Reads the test switches from the environment; called by start-up only.
struct Switches {
  bool refuse_start = false;
  std::string refuse_text;     // last-error text of a refused start
  std::string trace_path;      // empty: no trace
  std::vector<uint32_t> failing_frames;  // frame numbers the decoder refuses
  std::vector<uint32_t> refused_refs;    // process-reference ids (1, 2, ...) refused
};
Switches read_switches();

// The numbers of a comma-separated list of decimal numbers; items that are not
// numbers or do not fit 32 bits are left out.
std::vector<uint32_t> number_list(const std::string& list);

// True when `n` is in `list`.
bool listed(const std::vector<uint32_t>& list, uint32_t n);

// Remembers the printf-formatted text as the last error (cut to 511 bytes) and returns
// `code`, for `return fail(...)`. Allocates nothing: a call failing for lack of memory
// must still be able to report it, and no exception may leave the SDK's C interface.
int32_t fail(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
void last_error(char* buffer, int32_t size);

// The trace: one line per call, appended to the trace file while the SDK runs.
void trace_open(const std::string& path);
void trace_close();
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace crmsdk

#endif  // CRMSDK_CONTROL_H_
