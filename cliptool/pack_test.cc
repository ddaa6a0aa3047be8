/*
 * Tests the pixel packing by building small pictures in memory and comparing each output byte with
 * a separately computed value. The greyscale tests measure pack_gray() against luma(), integer
 * arithmetic that shares no code with the float kernels. The remaining tests add padding to the
 * rows and fill it with marker bytes, so that a wrong stride or a write past a row's end shows up.
 */
#include "pack.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace cliptool {
namespace {

// The luma formula exactly as stated, independent of gray_of().
unsigned luma(unsigned r, unsigned g, unsigned b) {
  return (2126 * r + 7152 * g + 722 * b + 5000) / 10000;
}

// The weights add up to 10000, so white stays 255. Pure red gives (2126 * 255 + 5000) / 10000 =
// 547130 / 10000, cut to 54.
TEST(GrayOf, KnownValues) {
  EXPECT_EQ(gray_of(0, 0, 0), 0);
  EXPECT_EQ(gray_of(255, 255, 255), 255);
  EXPECT_EQ(gray_of(255, 0, 0), 54);
  EXPECT_EQ(gray_of(0, 255, 0), 182);
  EXPECT_EQ(gray_of(0, 0, 255), 18);
}

// Every colour through the fast path of each layout, one row per red value,
// with any unused byte set to a value that must not matter.
TEST(PackGray, EveryColourMatchesTheFormula) {
  for (PixelLayout layout : {kArgb8888, kRgba8888, kRgb888}) {
    const int n = layout.bytes_per_pixel;
    // The four byte offsets add up to 6, so subtracting the three channels leaves the unused one:
    // offsets 1, 2, 3 give 0, and 0, 1, 2 give 3.
    const int unused = n == 4 ? 6 - layout.r - layout.g - layout.b : 0;
    // Sized for four-byte pixels; a three-byte layout fills only the first 3 * 65536 bytes.
    std::vector<uint8_t> pixels(4 * 65536), record(65536);
    for (unsigned r = 0; r < 256; ++r) {
      // Green is the high byte of gb and blue the low one, so one row holds every pair.
      for (unsigned gb = 0; gb < 65536; ++gb) {
        uint8_t* p = &pixels[n * gb];
        if (n == 4) p[unused] = static_cast<uint8_t>(gb * 7);
        p[layout.r] = static_cast<uint8_t>(r);
        p[layout.g] = static_cast<uint8_t>(gb >> 8);
        p[layout.b] = static_cast<uint8_t>(gb);
      }
      pack_gray({pixels.data(), 65536, 1, n * 65536}, layout, record.data());
      for (unsigned gb = 0; gb < 65536; ++gb) {
        // A plain comparison keeps 16 million checks quick, and FAIL() leaves the test at the
        // first wrong colour.
        if (record[gb] != luma(r, gb >> 8, gb & 0xFF)) {
          FAIL() << "r=" << r << " g=" << (gb >> 8) << " b=" << (gb & 0xFF)
                 << " gave " << int{record[gb]};
        }
      }
    }
  }
}

// Other layouts take the general path: a strided sample of colours.
TEST(PackGray, OtherLayoutsOnASampleOfColours) {
  // Blue first matches none of the layouts pack_gray() singles out, so the rows go through
  // gray_row_any().
  const PixelLayout bgr{2, 1, 0, 3};
  for (PixelLayout layout : {bgr}) {
    std::vector<uint8_t> pixels, record;
    std::vector<unsigned> expected;
    // 4099 is 16 * 256 + 3, so each step moves blue by 3 and green by 16 or 17, modulo 256; the
    // loop takes 4094 colours.
    for (unsigned c = 0; c < (1u << 24); c += 4099) {
      const unsigned r = c >> 16, g = (c >> 8) & 0xFF, b = c & 0xFF;
      uint8_t p[3];
      p[layout.r] = r;
      p[layout.g] = g;
      p[layout.b] = b;
      pixels.insert(pixels.end(), p, p + 3);
      expected.push_back(luma(r, g, b));
    }
    const int width = static_cast<int>(expected.size());
    record.resize(width);
    pack_gray({pixels.data(), width, 1, 3 * width}, layout, record.data());
    for (int i = 0; i < width; ++i) ASSERT_EQ(record[i], expected[i]) << i;
  }
}

// A 3 x 2 picture whose rows carry padding: the record is packed, the
// padding never read into it.
TEST(Pack, RowsArePackedAndPaddingSkipped) {
  struct {
    PixelLayout layout;
    // Bytes from one row to the next: three pixels need 12, 12 and 9, which leaves 4, 2 and 2
    // bytes of padding.
    int stride;
  } const cases[] = {{kArgb8888, 16}, {kRgba8888, 14}, {kRgb888, 11}};
  for (const auto& c : cases) {
    const int n = c.layout.bytes_per_pixel;
    std::vector<uint8_t> pixels(2 * c.stride, 0xEE);  // padding: 0xEE
    std::vector<uint8_t> rgb_expected, gray_expected;
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) {
        uint8_t* p = &pixels[y * c.stride + n * x];
        // Red runs from 1 to 51, green from 101 to 151 and blue from 4 to 54 with no value used
        // twice, so a swapped channel or pixel cannot go unnoticed.
        const uint8_t r = 10 * (3 * y + x) + 1, g = r + 100, b = r + 3;
        p[c.layout.r] = r;
        p[c.layout.g] = g;
        p[c.layout.b] = b;
        if (n == 4) p[6 - c.layout.r - c.layout.g - c.layout.b] = 0x55;
        rgb_expected.insert(rgb_expected.end(), {r, g, b});
        gray_expected.push_back(static_cast<uint8_t>(luma(r, g, b)));
      }
    }
    const ImageRef image{pixels.data(), 3, 2, c.stride};
    // Exactly 3 * 2 pixels, at three bytes and at one, with no room for padding.
    std::vector<uint8_t> rgb(18), gray(6);
    pack_rgb(image, c.layout, rgb.data());
    pack_gray(image, c.layout, gray.data());
    EXPECT_EQ(rgb, rgb_expected) << "bytes per pixel " << n;
    EXPECT_EQ(gray, gray_expected) << "bytes per pixel " << n;
  }
}

// Taking 3-byte pixels apart and putting them back: widths around the
// vector lengths, rows with padding on both sides, which stays untouched.
TEST(Pack, SplitAndMergeThreeChannels) {
  for (int width : {1, 7, 31, 32, 33, 64, 100, 257}) {
    const int height = 3, stride = 3 * width + 5, plane_stride = width + 3;
    std::vector<uint8_t> pixels(size_t(stride) * height);
    // 31 is odd, so the pattern repeats only after 256 bytes and neighbouring bytes differ.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 31 + 7);
    std::vector<uint8_t> planes(size_t(3) * plane_stride * height, 0xEE);
    // The three planes lie back to back, so a write past the end of one would land in the next.
    uint8_t* const split[3] = {planes.data(), planes.data() + plane_stride * height,
                               planes.data() + 2 * plane_stride * height};
    split_3ch({pixels.data(), width, height, stride}, split, plane_stride);
    for (int k = 0; k < 3; ++k) {
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < plane_stride; ++x) {
          // Columns from width on are plane padding and must still hold the 0xEE fill.
          const uint8_t expected = x < width ? pixels[y * stride + 3 * x + k] : 0xEE;
          ASSERT_EQ(split[k][y * plane_stride + x], expected)
              << "width " << width << " plane " << k << " at " << x << "," << y;
        }
      }
    }
    std::vector<uint8_t> merged(pixels.size(), 0xCC);
    const uint8_t* const from[3] = {split[0], split[1], split[2]};
    merge_3ch(from, plane_stride, {merged.data(), width, height, stride});
    for (size_t i = 0; i < merged.size(); ++i) {
      // The position within the row tells pixels from padding: at width 1 the stride is 8, and
      // bytes 3 to 7 must keep 0xCC.
      const bool padding = int(i % stride) >= 3 * width;
      ASSERT_EQ(merged[i], padding ? 0xCC : pixels[i]) << "width " << width << " byte " << i;
    }
  }
}

}  // namespace
}  // namespace cliptool
