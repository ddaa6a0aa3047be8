/*
 * Draws numbered test pictures and compresses them to JPEG through turbojpeg. A frame starts as a
 * gradient with fine detail, gets its number painted over it in seven-segment digits, and is then
 * handed to JpegEncoder. Pixels are packed RGB rows without padding, and the drawing and encoding
 * code both count on that. The encoder keeps its handle and output buffer from call to call, so
 * one encoder must not be used by two threads at once.
 */
#include "picture.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace crmclip {

// Unknown text returns false and leaves *out as it was.
bool parse_subsampling(const std::string& text, Subsampling* out) {
  if (text == "444") *out = Subsampling::k444;
  else if (text == "422") *out = Subsampling::k422;
  else if (text == "420") *out = Subsampling::k420;
  else if (text == "gray") *out = Subsampling::kGray;
  else return false;
  return true;
}

RgbPicture background_picture(int width, int height) {
  RgbPicture p{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 3)};
  // Dividing by width - 1 makes the last column exactly 255; the minimum of 1 avoids dividing by
  // zero for a one-pixel side.
  int wx = std::max(1, width - 1);
  int hy = std::max(1, height - 1);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = p.rgb.data() + size_t(y) * size_t(width) * 3;
    int g = y * 255 / hy;
    for (int x = 0; x < width; ++x) {
      int r = x * 255 / wx;
      // A 2-pixel checker in blue and a darker 1-pixel grid every 16 pixels:
      // detail that any resampling visibly softens.
      int b = ((x >> 1) ^ (y >> 1)) & 1 ? 210 : 50;
      int shade = (x % 16 == 0 || y % 16 == 0) ? 2 : 1;
      row[3 * x + 0] = uint8_t(r / shade);
      row[3 * x + 1] = uint8_t(g / shade);
      row[3 * x + 2] = uint8_t(b / shade);
    }
  }
  return p;
}

namespace {

// Right and bottom edges are exclusive. One memset covers all three channels, so only greys can be
// drawn.
void fill_rect(RgbPicture& p, int x0, int y0, int x1, int y1, uint8_t value) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, p.width);
  y1 = std::min(y1, p.height);
  for (int y = y0; y < y1; ++y) {
    // After clipping, x1 can be below x0, and the negative width would become a huge size_t.
    if (x0 < x1) std::memset(p.rgb.data() + (size_t(y) * size_t(p.width) + size_t(x0)) * 3, value, size_t(x1 - x0) * 3);
  }
}

// Segments a..g as bits 0..6.
constexpr uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

struct Rect {
  int x0, y0, x1, y1;
};

// The seven segment rectangles of a digit cell at (x, y) of size w x h with
// stroke t.
void segment_rects(int x, int y, int w, int h, int t, Rect out[7]) {
  // The upper strokes end at mid + t and the lower ones start at mid, so they overlap across the
  // middle bar and leave no gap.
  int mid = y + (h - t) / 2;
  out[0] = {x, y, x + w, y + t};                   // a
  out[1] = {x + w - t, y, x + w, mid + t};         // b
  out[2] = {x + w - t, mid, x + w, y + h};         // c
  out[3] = {x, y + h - t, x + w, y + h};           // d
  out[4] = {x, mid, x + t, y + h};                 // e
  out[5] = {x, y, x + t, mid + t};                 // f
  out[6] = {x, mid, x + w, mid + t};               // g
}

}  // namespace

RowSpan draw_number(RgbPicture& p, uint32_t number) {
  std::string digits = std::to_string(number);
  int n = int(digits.size());
  // Digit cells are 0.55 as wide as tall, 0.25 of a cell apart; half the
  // picture's height unless the width is the limit.
  double cell_h = p.height * 0.5;
  double cell_w = cell_h * 0.55;
  double gap = cell_w * 0.25;
  double total = n * cell_w + (n - 1) * gap;
  double limit = p.width * 0.9;
  // Scaling all three sizes keeps the proportions. Five digits on a 96x64 picture need 105.6
  // pixels against a limit of 86.4, so the cell height drops from 32 to 26.
  if (total > limit) {
    double k = limit / total;
    cell_h *= k;
    cell_w *= k;
    gap *= k;
    total = limit;
  }
  // The minimums keep strokes at least a pixel thick in tiny pictures; fill_rect clips whatever
  // then falls outside.
  int h = std::max(3, int(cell_h));
  int w = std::max(2, int(cell_w));
  int t = std::max(1, h / 9);
  int outline = std::max(1, t / 3);
  int x = int((p.width - total) / 2);
  int y = (p.height - h) / 2;
  for (char c : digits) {
    Rect rects[7];
    segment_rects(x, y, w, h, t, rects);
    uint8_t mask = kSegments[c - '0'];
    // The whole digit's black outline goes down before any white, or a later segment's outline
    // would cut into an earlier segment.
    for (int pass = 0; pass < 2; ++pass) {
      int grow = pass == 0 ? outline : 0;
      for (int s = 0; s < 7; ++s) {
        if (!(mask & (1 << s))) continue;
        const Rect& r = rects[s];
        fill_rect(p, r.x0 - grow, r.y0 - grow, r.x1 + grow, r.y1 + grow, pass == 0 ? 0 : 255);
      }
    }
    x += int(cell_w + gap);
  }
  // The rows include the outline: a 32-pixel digit at y = 16 with outline 1 gives 15 to 49, end
  // exclusive.
  return {std::max(0, y - outline), std::min(p.height, y + h + outline)};
}

RgbPicture frame_picture(int width, int height, uint32_t number) {
  RgbPicture p = background_picture(width, height);
  draw_number(p, number);
  return p;
}

// A failed start leaves a null handle, which encode reports.
JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (buffer_) tjFree(buffer_);
  if (handle_) tjDestroy(handle_);
}

bool JpegEncoder::encode(const RgbPicture& picture, int quality, Subsampling subsampling, Bytes* out,
                         std::string* error) {
  if (!handle_) {
    *error = "turbojpeg would not start";
    return false;
  }
  int samp = subsampling == Subsampling::k444   ? TJSAMP_444
             : subsampling == Subsampling::k422 ? TJSAMP_422
             : subsampling == Subsampling::k420 ? TJSAMP_420
                                                : TJSAMP_GRAY;
  // This is the worst-case JPEG size, needed because TJFLAG_NOREALLOC forbids turbojpeg to enlarge
  // the buffer.
  unsigned long needed = tjBufSize(picture.width, picture.height, samp);
  if (needed == static_cast<unsigned long>(-1)) {
    *error = tjGetErrorStr2(handle_);
    return false;
  }
  if (needed > capacity_) {
    if (buffer_) tjFree(buffer_);
    // Cleared before allocating, so a failure is not remembered as usable space.
    capacity_ = 0;
    buffer_ = tjAlloc(int(needed));
    if (!buffer_) {
      *error = "out of memory";
      return false;
    }
    capacity_ = needed;
  }
  // Passes the capacity in and receives the JPEG's length.
  unsigned long size = capacity_;
  if (tjCompress2(handle_, picture.rgb.data(), picture.width, 0, picture.height, TJPF_RGB, &buffer_, &size, samp,
                  quality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
    *error = tjGetErrorStr2(handle_);
    return false;
  }
  out->assign(buffer_, buffer_ + size);
  return true;
}

}  // namespace crmclip
