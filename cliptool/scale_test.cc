/*
 * Checks the resampler against independently computed pictures. Most tests build seeded synthetic
 * planes, interleave them when a multi-channel entry point is called, and compare the result with
 * a double-precision area average, with another entry point's bytes, or with a constant that must
 * survive. Statistical comparisons use a PSNR floor of 40 dB; wherever two routes must do the same
 * arithmetic, bytes are compared exactly. The later tests cover what pixel values cannot show:
 * silence on stderr, independence from CPU flags, no access beyond tightly packed buffers, and
 * refusal of bad arguments. Two tests change process-wide state (descriptor 2, FFmpeg's CPU flags)
 * and put it back before they end.
 */
#include "scale.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/cpu.h>
}

#include "pack.h"
#include "tools/testsupport/guard_page.h"

namespace cliptool {
namespace {

// A plane of bytes with its own size.
struct Plane {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  // The cast comes before the multiplication so that the byte count is formed in size_t rather
  // than int.
  Plane(int w, int h, uint8_t fill = 0) : width(w), height(h), pixels(size_t(w) * h, fill) {}
  uint8_t& at(int x, int y) { return pixels[size_t(y) * width + x]; }
  uint8_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
  // Rows are packed tight, so the stride equals the width. The reference borrows the vector's
  // memory: the Plane must outlive it and must not be resized meanwhile.
  ImageRef ref() const { return {pixels.data(), width, height, width}; }
  MutableImageRef mut() { return {pixels.data(), width, height, width}; }
};

// A fine, hard pattern: chirps whose frequency climbs past the pixel pitch,
// plus per-pixel noise. Different seeds give unrelated channels.
Plane fine_pattern(int width, int height, uint32_t seed) {
  Plane plane(width, height);
  // The noise depends only on the seed and wraps modulo 2^32, so every run and every machine sees
  // the same sequence and a failure can be reproduced.
  uint32_t random = seed * 2654435761u + 1;
  // The phase grows as a * x * x, so the local frequency is 2 * a * x radians a pixel. With seed
  // 1, a is 0.0008 and the chirp reaches pi, one half-cycle per pixel, near x = 1963; wider planes
  // go on into aliasing, which a filter that skips source pixels would get visibly wrong.
  const double a = 0.0007 + 0.0001 * (seed % 5), b = 0.0011 + 0.0002 * (seed % 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      random = random * 1664525 + 1013904223;
      // The extremes are 128 - 60 - 40 - 20 = 8 and 128 + 60 + 40 + 20 = 248, so the clamp below
      // does not flatten the pattern; it matters only if the amplitudes are raised. The noise uses
      // the generator's top byte because the low bits of such a generator repeat quickly.
      const double v = 128 + 60 * std::sin(x * double(x) * a + y * 0.9 + seed) +
                       40 * std::cos(y * double(y) * b + x * 0.3) +
                       int((random >> 24) % 41) - 20;
      plane.at(x, y) = uint8_t(std::clamp(int(v), 0, 255));
    }
  }
  return plane;
}

// The exact area average of `value(x, y)` over each destination pixel's
// footprint, in double precision.
template <typename Value>
std::vector<double> exact_area(int sw, int sh, int dw, int dh, Value value) {
  // The box average is separable: the first pass squeezes each source row to dw values, the second
  // squeezes those columns to dh. Keeping doubles between the passes means no rounding enters the
  // reference.
  const double rx = double(sw) / dw, ry = double(sh) / dh;
  std::vector<double> columns(size_t(dw) * sh), out(size_t(dw) * dh);
  for (int y = 0; y < sh; ++y) {
    for (int i = 0; i < dw; ++i) {
      // Source pixel x covers the interval from x to x + 1, and its weight is the length shared
      // with [lo, hi). For 3 columns onto 2, rx is 1.5: output 0 takes column 0 with weight 1 and
      // column 1 with weight 0.5. Capping the loop at sw keeps a hi that rounds slightly past the
      // edge from reading beyond the row.
      const double lo = i * rx, hi = (i + 1) * rx;
      double sum = 0;
      for (int x = int(lo); x < std::min(sw, int(std::ceil(hi))); ++x)
        sum += (std::min(hi, x + 1.0) - std::max(lo, double(x))) * value(x, y);
      // The weights of one footprint add up to rx, so this division turns the sum into a mean.
      columns[size_t(y) * dw + i] = sum / rx;
    }
  }
  for (int j = 0; j < dh; ++j) {
    const double lo = j * ry, hi = (j + 1) * ry;
    for (int i = 0; i < dw; ++i) {
      double sum = 0;
      for (int y = int(lo); y < std::min(sh, int(std::ceil(hi))); ++y)
        sum += (std::min(hi, y + 1.0) - std::max(lo, double(y))) * columns[size_t(y) * dw + i];
      out[size_t(j) * dw + i] = sum / ry;
    }
  }
  return out;
}

// PSNR of bytes (every `step`-th from `offset`) against a reference.
double psnr(const std::vector<double>& reference, const uint8_t* bytes,
            int step = 1, int offset = 0) {
  double squared = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    // With step 4 and offset 2 this reads bytes 2, 6, 10 and so on, which is the third channel of
    // 4-byte pixels; the reference itself is a single plane.
    const double e = reference[i] - bytes[i * step + offset];
    squared += e * e;
  }
  // The 40 dB floor used by the tests corresponds to a mean squared error of 65025 / 10000, about
  // 6.5, or roughly 2.5 levels RMS. A perfect match divides by zero in floating point and gives
  // infinity, which still passes. The reference must not be empty.
  return 10 * std::log10(255.0 * 255.0 / (squared / reference.size()));
}

// Interleaves four planes into 4-byte pixels.
std::vector<uint8_t> interleave(const Plane* planes, int count) {
  // The pixel count comes from the first plane, so the others must be at least as large. A count
  // of 3 gives packed 3-byte pixels from the first three planes.
  const size_t n = planes[0].pixels.size();
  std::vector<uint8_t> pixels(n * count);
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < count; ++k) pixels[i * count + k] = planes[k].pixels[i];
  return pixels;
}

// Source width and height, then destination width and height.
struct Geometry {
  int sw, sh, dw, dh;
};
// The ratios are 18.75 by 16.67, exactly 6 by 6, and 4.69 by 4.17. This covers footprints that
// split source pixels as well as ones that do not, with unequal horizontal and vertical ratios in
// two of the three.
const Geometry kShrinks[] = {
    {6000, 3000, 320, 180}, {1920, 1080, 320, 180}, {1500, 750, 320, 180}};

TEST(Scaler, PlaneShrinkMatchesExactAreaAverage) {
  // One Scaler serves all the geometries, so the loop also checks that state kept from one size
  // does not spoil the next.
  Scaler scaler;
  for (const Geometry& g : kShrinks) {
    const Plane src = fine_pattern(g.sw, g.sh, 1);
    Plane dst(g.dw, g.dh);
    ASSERT_TRUE(scaler.scale_planar8(src.ref(), dst.mut()));
    const auto reference = exact_area(g.sw, g.sh, g.dw, g.dh,
                                      [&](int x, int y) { return src.at(x, y); });
    EXPECT_GE(psnr(reference, dst.pixels.data()), 40.0) << g.sw << "x" << g.sh;
  }
}

TEST(Scaler, FourChannelShrinkMatchesExactAreaAverage) {
  Scaler scaler;
  for (const Geometry& g : kShrinks) {
    // Each channel gets its own seed, so a swapped or mixed channel would miss its reference
    // instead of passing unnoticed.
    const Plane planes[4] = {fine_pattern(g.sw, g.sh, 2), fine_pattern(g.sw, g.sh, 3),
                             fine_pattern(g.sw, g.sh, 4), fine_pattern(g.sw, g.sh, 5)};
    const std::vector<uint8_t> src = interleave(planes, 4);
    std::vector<uint8_t> dst(size_t(4) * g.dw * g.dh);
    ASSERT_TRUE(scaler.scale_4ch({src.data(), g.sw, g.sh, 4 * g.sw},
                                 {dst.data(), g.dw, g.dh, 4 * g.dw}));
    for (int k = 0; k < 4; ++k) {
      const auto reference = exact_area(g.sw, g.sh, g.dw, g.dh, [&](int x, int y) {
        return planes[k].at(x, y);
      });
      EXPECT_GE(psnr(reference, dst.data(), 4, k), 40.0)
          << g.sw << "x" << g.sh << " channel " << k;
    }
  }
}

TEST(Scaler, FusedGrayAndRgbMatchExactAreaAverage) {
  // Shrinking both ways, and only across (a half-size 4096x2160 decode
  // brought to 1920x1080, band by band).
  for (const Geometry& g :
       {Geometry{1500, 750, 320, 180}, Geometry{2048, 1080, 1920, 1080}}) {
    SCOPED_TRACE(g.sw);
    Scaler scaler;
    const Plane planes[4] = {fine_pattern(g.sw, g.sh, 6), fine_pattern(g.sw, g.sh, 7),
                             fine_pattern(g.sw, g.sh, 8), Plane(g.sw, g.sh, 255)};
    const std::vector<uint8_t> src = interleave(planes, 4);  // R, G, B, A
    const ImageRef source{src.data(), g.sw, g.sh, 4 * g.sw};
    std::vector<uint8_t> gray(size_t(g.dw) * g.dh), rgb(size_t(3) * g.dw * g.dh);
    ASSERT_TRUE(scaler.scale_to_gray(source, kRgba8888, {gray.data(), g.dw, g.dh, g.dw}));
    ASSERT_TRUE(scaler.scale_to_rgb(source, kRgba8888, {rgb.data(), g.dw, g.dh, 3 * g.dw}));
    // The luma of the area average, rounded half up as gray_of() rounds.
    const auto luma = exact_area(g.sw, g.sh, g.dw, g.dh, [&](int x, int y) {
      // The weights add up to 10000. Because luma is a linear mix, averaging the luma of the
      // source pixels equals taking the luma of the averaged channels, so one reference suits
      // either order of work.
      return (2126.0 * planes[0].at(x, y) + 7152.0 * planes[1].at(x, y) +
              722.0 * planes[2].at(x, y)) / 10000.0;
    });
    EXPECT_GE(psnr(luma, gray.data()), 40.0);
    for (int k = 0; k < 3; ++k) {
      const auto reference = exact_area(g.sw, g.sh, g.dw, g.dh, [&](int x, int y) {
        return planes[k].at(x, y);
      });
      EXPECT_GE(psnr(reference, rgb.data(), 3, k), 40.0) << "channel " << k;
    }
  }
}

// 4 x 2 onto 2 x 2: each output pixel averages a pair of columns. A crop
// would repeat single columns; a border would bring in other values.
TEST(Scaler, FourByTwoSqueezesHorizontally) {
  const uint8_t rows[2][4] = {{10, 30, 100, 200}, {50, 70, 0, 40}};
  // Worked by hand: (10 + 30) / 2 = 20 and (100 + 200) / 2 = 150 in the first row, (50 + 70) / 2 =
  // 60 and (0 + 40) / 2 = 20 in the second.
  const int expected[2][2] = {{20, 150}, {60, 20}};
  Scaler scaler;
  Plane plane(4, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) plane.at(x, y) = rows[y][x];
  Plane out(2, 2);
  ASSERT_TRUE(scaler.scale_planar8(plane.ref(), out.mut()));
  std::vector<uint8_t> pixels(4 * 8), scaled(4 * 4);
  for (int i = 0; i < 8; ++i) {
    const uint8_t v = rows[i / 4][i % 4];
    pixels[4 * i + 0] = v;
    // The four channels are the value, its complement, its half and a constant, so each has a
    // different expected result and a channel mix-up shows.
    pixels[4 * i + 1] = 255 - v;
    pixels[4 * i + 2] = v / 2;
    pixels[4 * i + 3] = 255;
  }
  ASSERT_TRUE(scaler.scale_4ch({pixels.data(), 4, 2, 16}, {scaled.data(), 2, 2, 8}));
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      const int e = expected[y][x];
      const uint8_t* p = &scaled[4 * (2 * y + x)];
      EXPECT_NEAR(out.at(x, y), e, 1) << x << "," << y;
      EXPECT_NEAR(p[0], e, 1);
      EXPECT_NEAR(p[1], 255 - e, 1);
      // Every input value is even, so halving loses nothing: the first pixel expects (5 + 15) / 2
      // = 10.
      EXPECT_NEAR(p[2], (rows[y][2 * x] / 2 + rows[y][2 * x + 1] / 2) / 2.0, 1);
      EXPECT_EQ(p[3], 255);
    }
  }
}

// Each channel comes out exactly as that channel scaled alone (one plane,
// one whole picture), whatever the other channels hold and however the
// picture is cut up on the way: strips fed to one resampler, or, at equal
// heights, bands of rows resampled as pictures of their own, the last band
// shorter than the others.
TEST(Scaler, ChannelsAreScaledIndependently) {
  const Geometry geometries[] = {{641, 363, 250, 171},     // strips
                                 {2048, 1081, 1920, 1081},  // bands, short last
                                 {300, 97, 1001, 97},      // bands, growing
                                 {97, 40, 13, 40}};        // one band
  for (const Geometry& g : geometries) {
    SCOPED_TRACE(::testing::Message() << g.sw << "x" << g.sh << " -> " << g.dw
                                      << "x" << g.dh);
    Plane planes[4] = {fine_pattern(g.sw, g.sh, 11), fine_pattern(g.sw, g.sh, 12),
                       fine_pattern(g.sw, g.sh, 13), fine_pattern(g.sw, g.sh, 14)};
    // Channels that are flat over the first rows and change further down:
    // one value, then a pattern; one value, then another value.
    for (int y = 0; y < g.sh * 2 / 3; ++y) std::fill_n(&planes[1].at(0, y), g.sw, 255);
    // For the 363-row picture, plane 1 is flat through row 241 and plane 2 switches from 255 to 0
    // at row 181. A shortcut that judged a channel constant from its first strip or band would
    // therefore produce wrong rows further down.
    for (int y = 0; y < g.sh; ++y)
      std::fill_n(&planes[2].at(0, y), g.sw, y < g.sh / 2 ? 255 : 0);
    Scaler scaler;
    // The single-plane results are the reference here, so this test proves agreement between entry
    // points, not accuracy; the area-average tests cover that.
    std::vector<Plane> alone;
    for (const Plane& p : planes) {
      alone.emplace_back(g.dw, g.dh);
      ASSERT_TRUE(scaler.scale_planar8(p.ref(), alone.back().mut()));
    }
    const std::vector<uint8_t> four = interleave(planes, 4), three = interleave(planes, 3);
    std::vector<uint8_t> four_out(size_t(4) * g.dw * g.dh), rgb(size_t(3) * g.dw * g.dh);
    ASSERT_TRUE(scaler.scale_4ch({four.data(), g.sw, g.sh, 4 * g.sw},
                                 {four_out.data(), g.dw, g.dh, 4 * g.dw}));
    ASSERT_TRUE(scaler.scale_to_rgb({three.data(), g.sw, g.sh, 3 * g.sw}, kRgb888,
                                    {rgb.data(), g.dw, g.dh, 3 * g.dw}));
    for (int k = 0; k < 4; ++k) {
      for (size_t i = 0; i < size_t(g.dw) * g.dh; ++i) {
        // Equality is exact because all routes are expected to use the same filter and rounding
        // per channel. A tolerance would hide seams where strips or bands meet.
        ASSERT_EQ(four_out[4 * i + k], alone[k].pixels[i]) << "channel " << k << " pixel " << i;
        if (k < 3) {
          ASSERT_EQ(rgb[3 * i + k], alone[k].pixels[i]) << "rgb " << k << " pixel " << i;
        }
      }
    }
  }
}

// Filter weights that summed to slightly less than one could turn 255 into 254, making an opaque
// picture faintly transparent, so no tolerance is allowed. The remaining channels carry a varying
// pattern, so the flat one sits among changing neighbours.
TEST(Scaler, ConstantChannelStaysExact) {
  // The opaque alpha of a decoded frame, in either byte order.
  const int sw = 300, sh = 200, dw = 97, dh = 61;
  for (int alpha_at : {0, 3}) {
    std::vector<uint8_t> src(size_t(4) * sw * sh);
    for (size_t i = 0; i < src.size(); ++i)
      src[i] = (i % 4 == size_t(alpha_at)) ? 255 : uint8_t(i * 37 >> 3);
    std::vector<uint8_t> dst(size_t(4) * dw * dh);
    Scaler scaler;
    ASSERT_TRUE(scaler.scale_4ch({src.data(), sw, sh, 4 * sw}, {dst.data(), dw, dh, 4 * dw}));
    for (size_t i = 0; i < size_t(dw) * dh; ++i) ASSERT_EQ(dst[4 * i + alpha_at], 255);
  }
}

TEST(Scaler, ExactHalfAndQuarterAreBoxAverages) {
  const int sw = 64, sh = 48;
  const Plane planes[4] = {fine_pattern(sw, sh, 31), fine_pattern(sw, sh, 32),
                           fine_pattern(sw, sh, 33), fine_pattern(sw, sh, 34)};
  const std::vector<uint8_t> src = interleave(planes, 4);
  Scaler scaler;
  // From 64 x 48 the targets are 32 x 24 and 16 x 12, so every footprint is a whole k x k block.
  for (int k : {2, 4}) {
    const int dw = sw / k, dh = sh / k;
    Plane plane(dw, dh);
    std::vector<uint8_t> four(size_t(4) * dw * dh);
    ASSERT_TRUE(scaler.scale_planar8(planes[0].ref(), plane.mut()));
    ASSERT_TRUE(scaler.scale_4ch({src.data(), sw, sh, 4 * sw}, {four.data(), dw, dh, 4 * dw}));
    for (int c = 0; c < 4; ++c) {
      for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) {
          double sum = 0;
          for (int j = 0; j < k; ++j)
            for (int i = 0; i < k; ++i) sum += planes[c].at(k * x + i, k * y + j);
          // A tolerance of one level admits rounding either way: a 2 x 2 block summing to 401 has
          // mean 100.25, so 100 and 101 pass while 102 fails.
          const double mean = sum / (k * k);
          if (c == 0) {
            ASSERT_NEAR(plane.at(x, y), mean, 1.0) << k;
          }
          ASSERT_NEAR(four[4 * (y * dw + x) + c], mean, 1.0) << k << " channel " << c;
        }
      }
    }
  }
}

// Shrinks of several hundred times in one direction, as a full-size decode
// brought to a thumbnail gives, once crashed inside the resampler.
TEST(Scaler, ExtremeShrinksStayExact) {
  // The reductions are 256 by 135, 375 by 30, and 1 by 500. The last keeps the width and squeezes
  // only the rows.
  const Geometry cases[] = {{4096, 2160, 16, 16}, {6000, 3000, 16, 100}, {300, 4000, 300, 8}};
  Scaler scaler;
  for (const Geometry& g : cases) {
    SCOPED_TRACE(std::to_string(g.sw) + "x" + std::to_string(g.sh) + " -> " +
                 std::to_string(g.dw) + "x" + std::to_string(g.dh));
    const Plane planes[4] = {fine_pattern(g.sw, g.sh, 1), fine_pattern(g.sw, g.sh, 2),
                             fine_pattern(g.sw, g.sh, 3), Plane(g.sw, g.sh, 255)};
    const std::vector<uint8_t> pixels = interleave(planes, 4);
    std::vector<uint8_t> out(size_t(g.dw) * g.dh * 4);
    ASSERT_TRUE(scaler.scale_4ch({pixels.data(), g.sw, g.sh, g.sw * 4},
                                 {out.data(), g.dw, g.dh, g.dw * 4}));
    for (int k = 0; k < 3; ++k) {
      const Plane& plane = planes[k];
      EXPECT_GE(psnr(exact_area(g.sw, g.sh, g.dw, g.dh,
                                [&](int x, int y) { return plane.at(x, y); }),
                     out.data(), 4, k),
                40.0);
    }
    std::vector<uint8_t> gray(size_t(g.dw) * g.dh);
    ASSERT_TRUE(scaler.scale_to_gray({pixels.data(), g.sw, g.sh, g.sw * 4}, kRgba8888,
                                     {gray.data(), g.dw, g.dh, g.dw}));
    EXPECT_GE(psnr(exact_area(g.sw, g.sh, g.dw, g.dh,
                              [&](int x, int y) {
                                // gray_of() yields a whole level for each source pixel before the
                                // averaging, so this reference follows the order in which
                                // scale_to_gray() works, luma first and resampling second.
                                return gray_of(planes[0].at(x, y), planes[1].at(x, y),
                                               planes[2].at(x, y));
                              }),
                   gray.data()),
              40.0);
  }
}

TEST(Scaler, EnlargingStaysWithinTheSourceRange) {
  Scaler scaler;
  Plane src(3, 2);
  const uint8_t values[6] = {40, 80, 120, 60, 100, 140};
  std::copy(values, values + 6, src.pixels.begin());
  Plane big(7, 5);
  ASSERT_TRUE(scaler.scale_planar8(src.ref(), big.mut()));
  for (uint8_t v : big.pixels) {
    // The source spans 40 to 140, so the bounds leave ten levels of overshoot at either end.
    EXPECT_GE(v, 30);   // bicubic may overshoot a little, never wildly
    EXPECT_LE(v, 150);
  }
  EXPECT_LT(big.at(0, 2), big.at(6, 2));  // left-to-right ramp kept
  // On a flat source there are no edges to overshoot, so the enlarged plane must be exactly 77
  // everywhere.
  Plane flat(5, 3, 77), flat_big(320, 180);
  ASSERT_TRUE(scaler.scale_planar8(flat.ref(), flat_big.mut()));
  for (uint8_t v : flat_big.pixels) ASSERT_EQ(v, 77);
}

TEST(Scaler, RowPaddingNeverReachesTheOutput) {
  // Luma planes often have rows longer than the picture.
  const int sw = 203, sh = 101, stride = 256;
  // Each row has 203 picture bytes of 100 followed by 53 padding bytes of 255. Reading even one
  // padding byte into a filter would tend to lift the right edge above 100.
  std::vector<uint8_t> plane(size_t(stride) * sh, 255);
  std::vector<uint8_t> pixels(size_t(4) * stride * sh, 255);
  for (int y = 0; y < sh; ++y) {
    std::fill_n(&plane[size_t(y) * stride], sw, 100);
    std::fill_n(&pixels[size_t(y) * 4 * stride], 4 * sw, 100);
  }
  Scaler scaler;
  // The three cases are a shrink, an equal-size copy and an enlargement. The copy matters too: it
  // must step through the source by stride while writing rows only as long as the picture.
  for (const Geometry& g : {Geometry{sw, sh, 64, 36}, Geometry{sw, sh, sw, sh},
                            Geometry{sw, sh, 400, 300}}) {
    Plane out(g.dw, g.dh);
    ASSERT_TRUE(scaler.scale_planar8({plane.data(), sw, sh, stride}, out.mut()));
    for (uint8_t v : out.pixels) ASSERT_EQ(v, 100) << g.dw;
    std::vector<uint8_t> four(size_t(4) * g.dw * g.dh);
    ASSERT_TRUE(scaler.scale_4ch({pixels.data(), sw, sh, 4 * stride},
                                 {four.data(), g.dw, g.dh, 4 * g.dw}));
    for (uint8_t v : four) ASSERT_EQ(v, 100) << g.dw;
  }
}

// The fused calls give what the separate steps give.
TEST(Scaler, FusedCallsAgreeWithScaleThenPack) {
  const int sw = 730, sh = 411;
  const Plane planes[4] = {fine_pattern(sw, sh, 41), fine_pattern(sw, sh, 42),
                           fine_pattern(sw, sh, 43), Plane(sw, sh, 255)};
  // The second geometry halves the width exactly but keeps the height, and the third changes
  // nothing, so the fused calls are also checked where scaling is one-directional or a plain copy.
  for (const Geometry& g : {Geometry{sw, sh, 320, 180}, Geometry{sw, sh, 365, 411},
                            Geometry{sw, sh, sw, sh}}) {
    for (PixelLayout layout : {kArgb8888, kRgba8888, kRgb888}) {
      SCOPED_TRACE(::testing::Message() << g.dw << "x" << g.dh << " bytes "
                                        << layout.bytes_per_pixel << " r at " << layout.r);
      // The source in `layout`, and the same picture as 4-byte pixels.
      const Plane ordered[4] = {layout.r == 1 ? planes[3] : planes[0],
                                layout.r == 1 ? planes[0] : planes[1],
                                layout.r == 1 ? planes[1] : planes[2],
                                layout.r == 1 ? planes[2] : planes[3]};
      const std::vector<uint8_t> four = interleave(ordered, 4);
      const std::vector<uint8_t> src =
          layout.bytes_per_pixel == 4 ? four : interleave(planes, 3);
      const ImageRef source{src.data(), sw, sh, layout.bytes_per_pixel * sw};
      // A 3-byte source has no 4-byte form of its own, so its step-by-step reference goes through
      // R, G, B, A pixels with an opaque fourth channel.
      const PixelLayout four_layout = layout.bytes_per_pixel == 4 ? layout : kRgba8888;

      Scaler scaler;
      std::vector<uint8_t> scaled(size_t(4) * g.dw * g.dh);
      ASSERT_TRUE(scaler.scale_4ch({four.data(), sw, sh, 4 * sw},
                                   {scaled.data(), g.dw, g.dh, 4 * g.dw}));
      const ImageRef scaled_ref{scaled.data(), g.dw, g.dh, 4 * g.dw};
      std::vector<uint8_t> rgb_steps(size_t(3) * g.dw * g.dh), rgb(rgb_steps.size());
      std::vector<uint8_t> gray_steps(size_t(g.dw) * g.dh), gray(gray_steps.size());
      pack_rgb(scaled_ref, four_layout, rgb_steps.data());
      pack_gray(scaled_ref, four_layout, gray_steps.data());
      ASSERT_TRUE(scaler.scale_to_rgb(source, layout, {rgb.data(), g.dw, g.dh, 3 * g.dw}));
      ASSERT_TRUE(scaler.scale_to_gray(source, layout, {gray.data(), g.dw, g.dh, g.dw}));
      // RGB packing only picks bytes, so both orders must agree exactly. Grey involves rounding,
      // once before and once after the resampling in a different order, hence the small allowance
      // further down.
      EXPECT_EQ(rgb, rgb_steps);
      int worst = 0;
      for (size_t i = 0; i < gray.size(); ++i)
        worst = std::max(worst, std::abs(int(gray[i]) - int(gray_steps[i])));
      EXPECT_LE(worst, 2);  // rounding in a different order, nothing more
    }
  }
}

// stderr carries the tools' own lines only: the resampler must print
// nothing, also for odd sizes and unaligned rows.
TEST(Scaler, PrintsNothing) {
  // Text already buffered must leave through the real stderr before the descriptor is swapped, or
  // it would land in the capture file and be counted.
  std::fflush(stderr);
  const int saved = dup(2);
  FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  // Redirecting the descriptor rather than the stream also catches output from C libraries and
  // direct writes. The inner block destroys the Scaler before the descriptor is restored, so
  // messages printed during teardown are captured as well.
  dup2(fileno(capture), 2);
  {
    Scaler scaler;
    const Plane src = fine_pattern(333, 177, 50);
    // The spare byte lets the destination start one byte into the allocation; the 4-channel source
    // below starts three bytes in. Both give rows that are not aligned for vector code.
    std::vector<uint8_t> out(3 * 17 * 11 + 1);
    scaler.scale_planar8(src.ref(), {out.data() + 1, 17, 11, 17});
    std::vector<uint8_t> four(4 * 333 * 177 + 3), four_out(4 * 19 * 7 + 1);
    scaler.scale_4ch({four.data() + 3, 333, 177, 4 * 333}, {four_out.data() + 1, 19, 7, 4 * 19});
    scaler.scale_to_rgb({four.data() + 3, 333, 177, 4 * 333}, kArgb8888, {out.data() + 1, 17, 11, 51});
    Plane big(999, 555);
    scaler.scale_planar8(src.ref(), big.mut());
  }
  // Flush first, then restore: in the other order, pending text would go to the real stderr and
  // escape the check.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // Descriptor 2 was a duplicate of the capture file's descriptor and shared its file offset, so
  // any byte written there moves this position away from zero.
  EXPECT_EQ(std::ftell(capture), 0L);
  std::fclose(capture);
}

// A Scaler may steer libswscale off its gather-based kernels (scale.h): the
// kernels differ in speed only, never in the bytes.
TEST(Scaler, KernelChoiceLeavesTheBytesAlone) {
  const int detected = av_get_cpu_flags();
  if ((detected & AV_CPU_FLAG_AVX2) == 0) GTEST_SKIP() << "no AVX2 kernels here";
  const Plane src = fine_pattern(1503, 757, 60);
  auto scale_all = [&](int flags) {
    // The flags are forced before the Scaler is built, and each run uses a new one, so no
    // resampler state made under the other setting is reused.
    av_force_cpu_flags(flags);
    Scaler scaler;
    std::vector<uint8_t> bytes;
    // The source fields are zero because they are not read; the source is the 1503 x 757 plane
    // above. The targets are three shrinks of different strength and one enlargement.
    for (const Geometry& g : {Geometry{0, 0, 320, 180}, Geometry{0, 0, 480, 270},
                              Geometry{0, 0, 1000, 700}, Geometry{0, 0, 2000, 900}}) {
      Plane out(g.dw, g.dh);
      EXPECT_TRUE(scaler.scale_planar8(src.ref(), out.mut()));
      bytes.insert(bytes.end(), out.pixels.begin(), out.pixels.end());
    }
    return bytes;
  };
  const std::vector<uint8_t> gather_free = scale_all(detected | AV_CPU_FLAG_SLOW_GATHER);
  const std::vector<uint8_t> gathering = scale_all(detected & ~AV_CPU_FLAG_SLOW_GATHER);
  // The forced flags apply to the whole process, so the detected set goes back before the
  // comparison and before later tests run.
  av_force_cpu_flags(detected);
  EXPECT_TRUE(gather_free == gathering);
}

// libswscale's and libyuv's vector code stores whole vectors, which may reach
// past the end of a row; sanitizers cannot see inside those libraries. Every
// entry point is given source and destination rows packed tight against an
// inaccessible page, over narrow widths (where such overruns are largest
// relative to the row), tiny sources and several heights, shrinking, enlarging and at
// exact 1/2 and 1/4; each guarded result must equal the unguarded one.
TEST(Scaler, NarrowPicturesStayInsideTheirMemory) {
  enum Entry { kPlanar8, k4ch, kGray3, kGray4, kRgb3, kRgb4 };
  struct Kind {
    Entry entry;
    const char* name;
    int src_bytes, dst_bytes;
  };
  const Kind kinds[] = {{kPlanar8, "planar8", 1, 1}, {k4ch, "4ch", 4, 4},
                        {kGray3, "gray/rgb888", 3, 1}, {kGray4, "gray/argb", 4, 1},
                        {kRgb3, "rgb/rgb888", 3, 3},   {kRgb4, "rgb/argb", 4, 3}};
  struct Source {
    int width, height;
    std::vector<int> heights;
  };
  // Widths run from 1 to 16 for each listed height, and the exact reductions arise from that: 32 x
  // 16 onto 16 x 8 is a half, and onto 8 x 4 a quarter. Some heights equal the source's, so only
  // the width changes.
  const Source sources[] = {{640, 360, {1, 2, 3, 7, 135, 359, 360}},
                            {480, 270, {1, 2, 5, 134, 135, 270}},
                            {32, 16, {1, 2, 3, 4, 8, 15, 16, 40}},
                            // Tiny sources, whose whole picture is shorter than a vector.
                            {1, 1, {1, 2, 16}},
                            {5, 3, {1, 3, 7}},
                            {16, 16, {1, 8, 16, 32}}};
  tavro::testsupport::GuardReport report("scale_test");
  Scaler scaler;
  for (const Kind& kind : kinds) {
    for (const Source& source : sources) {
      const size_t src_stride = size_t(source.width) * kind.src_bytes;
      tavro::testsupport::GuardedBuffer src(src_stride * source.height);
      ASSERT_NE(src.data(), nullptr);
      // The pattern is made as wide as the row in bytes, not pixels, so neighbouring channel bytes
      // differ as well.
      const Plane pattern = fine_pattern(int(src_stride), source.height, 7);
      std::copy(pattern.pixels.begin(), pattern.pixels.end(), src.data());
      const ImageRef from{src.data(), source.width, source.height, ptrdiff_t(src_stride)};
      const PixelLayout layout = kind.src_bytes == 3 ? kRgb888 : kArgb8888;
      auto call = [&](MutableImageRef to) {
        switch (kind.entry) {
          case kPlanar8: return scaler.scale_planar8(from, to);
          case k4ch: return scaler.scale_4ch(from, to);
          case kGray3: case kGray4: return scaler.scale_to_gray(from, layout, to);
          case kRgb3: case kRgb4: return scaler.scale_to_rgb(from, layout, to);
        }
        return false;
      };
      for (int height : source.heights) {
        for (int width = 1; width <= 16; ++width) {
          const std::string label = std::string(kind.name) + " " +
                                    std::to_string(source.width) + "x" +
                                    std::to_string(source.height) + " -> " +
                                    std::to_string(width) + "x" + std::to_string(height);
          SCOPED_TRACE(label);
          report.label(label.c_str());
          const size_t row = size_t(width) * kind.dst_bytes;
          // The buffer has exactly row * height bytes and is made anew for each size, so the last
          // row ends where the buffer ends, with no slack to absorb an overrun.
          tavro::testsupport::GuardedBuffer dst(row * height);
          ASSERT_NE(dst.data(), nullptr);
          ASSERT_TRUE(call({dst.data(), width, height, ptrdiff_t(row)}));
          // The same call with room to spare, rows wider than the picture.
          const ptrdiff_t roomy = ptrdiff_t(row) + 64;
          // For a 5-pixel RGB row, row is 15 and roomy is 79, with 64 more bytes after the last
          // row. Only the picture bytes of each row are compared, so whatever lies in the padding
          // does not count.
          std::vector<uint8_t> reference(size_t(roomy) * height + 64);
          ASSERT_TRUE(call({reference.data(), width, height, roomy}));
          for (int y = 0; y < height; ++y)
            ASSERT_EQ(0, std::memcmp(dst.data() + row * y, reference.data() + roomy * y, row))
                << "row " << y;
        }
      }
    }
  }
}

TEST(Scaler, RefusesBadArguments) {
  Scaler scaler;
  uint8_t pixels[64] = {};
  // A 4 x 2 picture of 4-byte pixels fills the first 32 bytes, so destinations starting at pixels
  // + 32 do not overlap it and a refusal comes from the argument under test.
  const ImageRef src{pixels, 4, 2, 16};
  EXPECT_FALSE(scaler.scale_4ch({nullptr, 4, 2, 16}, {pixels, 2, 2, 8}));
  EXPECT_FALSE(scaler.scale_4ch(src, {pixels + 32, 0, 2, 8}));
  // Four 4-byte pixels need 16 bytes a row, so a stride of 15 is one short. The RGB destination
  // below fails likewise: two pixels need 6 bytes and its stride is 5.
  EXPECT_FALSE(scaler.scale_4ch({pixels, 4, 2, 15}, {pixels + 32, 2, 2, 8}));
  EXPECT_FALSE(scaler.scale_planar8({pixels, 4, -1, 4}, {pixels + 32, 2, 2, 2}));
  EXPECT_FALSE(scaler.scale_to_gray(src, {0, 1, 4, 4}, {pixels + 32, 2, 2, 2}));
  EXPECT_FALSE(scaler.scale_to_rgb(src, kRgba8888, {pixels + 32, 2, 2, 5}));
}

TEST(ConvertRgb888ToArgb8888, PrependsOpaqueAlpha) {
  const uint8_t src[2][10] = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE},
                              {11, 12, 13, 14, 15, 16, 17, 18, 19, 0xEE}};
  uint8_t dst[2][13];
  // Filling all 26 bytes with a marker makes any write to the thirteenth byte of a row visible.
  // Each source row likewise ends in a padding byte, 0xEE, which must not appear in the result.
  std::fill(&dst[0][0], &dst[0][0] + 26, 0xCC);
  convert_rgb888_to_argb8888({&src[0][0], 3, 2, 10}, {&dst[0][0], 3, 2, 13});
  const uint8_t expected[2][13] = {
      {255, 1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 0xCC},
      {255, 11, 12, 13, 255, 14, 15, 16, 255, 17, 18, 19, 0xCC}};
  for (int y = 0; y < 2; ++y)
    for (int i = 0; i < 13; ++i) EXPECT_EQ(dst[y][i], expected[y][i]) << y << "," << i;
}

}  // namespace
}  // namespace cliptool
