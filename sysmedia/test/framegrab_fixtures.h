// Test helpers for tavro-framegrab, over the shared ones of fixtures.h:
// making clips with the ffmpeg program, and reading back the frame number
// that the numbered clips draw into every picture.
#ifndef TAVRO_SYSMEDIA_TEST_FRAMEGRAB_FIXTURES_H_
#define TAVRO_SYSMEDIA_TEST_FRAMEGRAB_FIXTURES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "sysmedia/test/fixtures.h"

namespace framegrab_test {

using sysmedia_test::RunResult;

// Runs the ffmpeg program quietly with these arguments; true on status 0.
bool ffmpeg(const std::vector<std::string>& args);

// An ffmpeg filter that draws the frame number as 12 black or white blocks
// across the top half of the picture, most significant bit on the left.
std::string numbered_filter();

// Reads that number back from a packed RGB picture of width x height shown
// upright; -1 when a block is neither clearly black nor clearly white.
int read_frame_number(const uint8_t* rgb, int width, int height);

// The clip's duration in seconds as the ffprobe program (beside ffmpeg)
// reports it; 0 when it cannot tell.
double probe_duration(const std::string& path);

// The mean absolute difference of two equally long byte strings.
double mean_abs_diff(const std::string& a, const std::string& b);

}  // namespace framegrab_test

#endif  // TAVRO_SYSMEDIA_TEST_FRAMEGRAB_FIXTURES_H_
