// Writing the tools' output: their stdout records and stderr usage lines go
// through one routine, so a pipe that takes a write in parts or a signal
// that interrupts it never loses or repeats a byte.
#ifndef TAVRO_SYSMEDIA_OUTPUT_H_
#define TAVRO_SYSMEDIA_OUTPUT_H_

#include <cstddef>
#include <cstdint>

namespace sysmedia {

// Writes all of `size` bytes to `fd`, retrying after EINTR and after a
// partial write, and waiting for room on a full non-blocking pipe
// (tavro::write_all in common/stdio.h). False on any other failure (a reader
// that has gone among them); how much was written is then unknown.
bool write_all(int fd, const uint8_t* data, size_t size);

}  // namespace sysmedia

#endif  // TAVRO_SYSMEDIA_OUTPUT_H_
