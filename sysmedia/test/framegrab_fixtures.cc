/*
 * Draws frame numbers into clips and reads them back, so a test can tell which frame it was given;
 * the filter and the reader must agree on the block layout.
 */
#include "sysmedia/test/framegrab_fixtures.h"

#include <cmath>
#include <cstdlib>

namespace framegrab_test {

bool ffmpeg(const std::vector<std::string>& args) {
  return sysmedia_test::run_ffmpeg(args).status == 0;
}

std::string numbered_filter() {
  // Block 0 holds bit 11, so numbers wrap at 4096. 235 and 16 are video-range white and black; the
  // lower half stays grey.
  return "geq=lum='if(lt(Y,H/2),if(mod(floor(N/pow(2,11-floor(X*12/W))),2),235,16),128)'"
         ":cb=128:cr=128";
}

int read_frame_number(const uint8_t* rgb, int width, int height) {
  int number = 0;
  const int y = height / 4;
  for (int bit = 0; bit < 12; ++bit) {
    // Samples each block's centre, away from blurred edges: at width 160, block 0 is read at x =
    // 6.
    int x = static_cast<int>((bit + 0.5) * width / 12);
    const uint8_t* pixel = rgb + (static_cast<size_t>(y) * width + x) * 3;
    int level = (pixel[0] + pixel[1] + pixel[2]) / 3;
    if (level > 96 && level < 160) return -1;
    number = number * 2 + (level >= 160 ? 1 : 0);
  }
  return number;
}

double probe_duration(const std::string& path) {
  std::string probe = sysmedia_test::ffmpeg_path();
  // Replaces the last match only, leaving folder names alone.
  probe.replace(probe.rfind("ffmpeg"), 6, "ffprobe");
  RunResult result = sysmedia_test::run_program(
      {probe, "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
  return result.status == 0 ? std::atof(result.out.c_str()) : 0;
}

double mean_abs_diff(const std::string& a, const std::string& b) {
  // Far above the possible 255, so tolerance checks fail.
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    sum += std::abs(static_cast<int>(static_cast<uint8_t>(a[i])) -
                    static_cast<int>(static_cast<uint8_t>(b[i])));
  }
  return sum / static_cast<double>(a.size());
}

}  // namespace framegrab_test
