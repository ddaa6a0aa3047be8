// tavro-lumagrab: streams the luma of every frame of a clip's first video
// track as w x h full-range greyscale frames on standard output.
//
//   tavro-lumagrab file w h
//
// Exit status: 0 the whole track was read; 2 usage (the line
// "usage: lumagrab file w h\n" on standard error); 3 the clip has no usable
// video track (missing, unreadable, not media, audio only) or the memory to
// read it cannot be had, nothing written;
// 4 the stream is incomplete (decoding failed part way, or standard output
// closed), the frames written so far stay written.
#ifndef TAVRO_SYSMEDIA_LUMAGRAB_H_
#define TAVRO_SYSMEDIA_LUMAGRAB_H_

#include <cstdint>

namespace sysmedia {

inline constexpr char kLumagrabUsageLine[] = "usage: lumagrab file w h\n";

enum LumagrabStatus {
  kLumagrabOk = 0,
  kLumagrabUsage = 2,
  kLumagrabUnusable = 3,
  kLumagrabIncomplete = 4,
};

// The checked command line.
struct LumagrabArgs {
  const char* file = nullptr;  // passed on unchanged
  int width = 0;               // 1 .. kMaxLumaSide
  int height = 0;              // 1 .. kMaxLumaSide
};

// Fills *args from argv (program path first). Returns false when the count is
// not three, w or h is not a strict integer, or a size is below 1 or above
// kMaxLumaSide: all cases for the usage line.
bool parse_lumagrab_args(int argc, const char* const* argv, LumagrabArgs* args);

// The whole program: parses, opens, streams every frame to `out_fd` with one
// write per frame, writes the usage line to `err_fd` when needed, and returns
// the exit status. The caller ignores SIGPIPE so a closed reader shows as a
// failed write (status 4) rather than killing the process.
// Threads: the calling thread feeds the decoder (which runs FFmpeg's own
// threads) while one more thread, started and joined within the call,
// renders and writes the frames in order; a failed write stops the decoding
// at the next frame. Every resource is released before it returns.
int lumagrab_run(int argc, const char* const* argv, int out_fd, int err_fd);

}  // namespace sysmedia

#endif  // TAVRO_SYSMEDIA_LUMAGRAB_H_
