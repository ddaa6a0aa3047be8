// The standard streams as every tool uses them. The host hands each tool its
// descriptors as it pleases: a pipe that may be non-blocking, slow or closed
// early, or no descriptor at all.
#ifndef TAVRO_COMMON_STDIO_H_
#define TAVRO_COMMON_STDIO_H_

#include <cstddef>

namespace tavro {

// Makes sure descriptors 0, 1 and 2 are open, so that no file the tool opens
// later is handed one of them (and then receives its output). A closed one is
// replaced by /dev/null opened read-only: reading gives end of file, and a
// write fails (EBADF), so output lost to a closed stream still ends the run
// with the tool's short-write status. Call first thing in main, before any
// thread starts or any file is opened.
void ensure_std_streams();

// Writes all `size` bytes of `data` to `fd` and returns true only when every
// byte went out. Partial and interrupted writes are resumed; on a
// non-blocking descriptor that is full (EAGAIN) it waits in poll() until the
// reader makes room, however slow that reader is. Only a reader that has gone
// away (EPIPE, with SIGPIPE ignored) or another real error gives false; how
// much was written is then unknown.
bool write_all(int fd, const void* data, size_t size);

// When `fd` is a pipe whose buffer is smaller than 1 MiB, asks the kernel to
// grow it to 1 MiB, or the largest size allowed; frame-sized records then
// move in a few large copies instead of many 64 KiB ones, each a switch
// between writer and reader. Anything else, or a refusal, is left as it is.
void widen_pipe(int fd);

}  // namespace tavro

#endif  // TAVRO_COMMON_STDIO_H_
