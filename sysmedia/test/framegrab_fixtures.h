// Test helpers for tavro-framegrab: running programs, making clips with the
// ffmpeg program, and reading back the frame number that the numbered clips
// draw into every picture.
#ifndef TAVRO_SYSMEDIA_TEST_FRAMEGRAB_FIXTURES_H_
#define TAVRO_SYSMEDIA_TEST_FRAMEGRAB_FIXTURES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace framegrab_test {

struct RunResult {
  int status = -1;      // exit status; -1 when the program did not exit normally
  int term_signal = 0;  // the signal that ended it, if any
  std::string out;      // everything it wrote to standard output
  std::string err;      // everything it wrote to standard error
};

// Runs argv[0] (a path) with the arguments, standard input from /dev/null.
// With close_output the read end of its standard output is closed at once,
// as by a reader that went away.
RunResult run_program(const std::vector<std::string>& argv, bool close_output = false);

// Runs the ffmpeg program quietly with these arguments; true on status 0.
bool ffmpeg(const std::vector<std::string>& args);

// An ffmpeg filter that draws the frame number as 12 black or white blocks
// across the top half of the picture, most significant bit on the left.
std::string numbered_filter();

// Reads that number back from a packed RGB picture of width x height shown
// upright; -1 when a block is neither clearly black nor clearly white.
int read_frame_number(const uint8_t* rgb, int width, int height);

// The mean absolute difference of two equally long byte strings.
double mean_abs_diff(const std::string& a, const std::string& b);

}  // namespace framegrab_test

#endif  // TAVRO_SYSMEDIA_TEST_FRAMEGRAB_FIXTURES_H_
