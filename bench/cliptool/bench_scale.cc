// Per-frame cost of bringing a decoded picture to the requested size and
// packing it, beside the cost of decoding the same picture from a JPEG with
// libjpeg-turbo (what the camera SDK stand-ins do per frame). The goal is
// scaling plus packing at most 0.15 of the decode, single-threaded.
//
// Rows:
//   scale_4ch+pack   RGBA frame: scale_4ch() then pack_gray()/pack_rgb(),
//                    the steps as the RAW clip tools' decode paths name them
//   fused            RGBA frame: Scaler::scale_to_gray()/scale_to_rgb()
//   rgb888 steps     packed RGB frame (the CRM SDK's output):
//                    convert_rgb888_to_argb8888() + scale_4ch() + pack
//   rgb888 fused     packed RGB frame: scale_to_gray()/scale_to_rgb()
// Each size also shows, outside the goal, the resampling of one channel on
// its own (scale_planar8): RGB output resamples three of them, which puts a
// floor under the RGB rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include <turbojpeg.h>

#include "pack.h"
#include "scale.h"

namespace {

using cliptool::ImageRef;
using cliptool::MutableImageRef;

constexpr double kGoal = 0.15;

// A picture with what a camera frame has: smooth gradients, hard-edged
// objects, texture at several scales and sensor noise.
std::vector<uint8_t> realistic_picture(int width, int height) {
  std::vector<uint8_t> rgba(size_t(4) * width * height);
  uint32_t random = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = double(x) / width, v = double(y) / height;
      random = random * 1664525 + 1013904223;
      const double noise = int((random >> 24) % 13) - 6;
      double r, g, b;
      if (v < 0.4) {  // sky
        r = 90 + 80 * v;
        g = 140 + 60 * v;
        b = 220 - 30 * v;
      } else {  // ground with texture at several scales
        const double t = 20 * std::sin(u * 90 + 7 * std::sin(v * 40)) +
                         12 * std::sin(u * 700 + v * 300) +
                         6 * std::sin(u * 2900 - v * 1700);
        r = 110 + t + 40 * u;
        g = 100 + t * 0.8 + 30 * v;
        b = 70 + t * 0.5;
      }
      // A few hard-edged objects.
      for (int k = 0; k < 6; ++k) {
        const double cx = 0.12 + 0.15 * k, cy = 0.55 + 0.07 * (k % 3);
        const double dx = (u - cx) * width / height, dy = v - cy;
        if (dx * dx + dy * dy < 0.004 * (k + 1)) {
          r = 40 * k + 20;
          g = 220 - 30 * k;
          b = 60 + 25 * k + 30 * std::sin(u * 400);
        }
      }
      uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
      p[0] = uint8_t(std::clamp(r + noise, 0.0, 255.0));
      p[1] = uint8_t(std::clamp(g + noise, 0.0, 255.0));
      p[2] = uint8_t(std::clamp(b + noise, 0.0, 255.0));
      p[3] = 255;
    }
  }
  return rgba;
}

// Processor time of the calling thread, in milliseconds. Decoding, scaling
// and packing all run on this thread; on a shared machine, wall time would
// also count the time other processes hold the core.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The least processor time of `runs` calls, in milliseconds, after one
// warm-up call. Other work on the machine (a busy sibling hyperthread,
// caches shared with other processes) only ever adds time, so the least is
// the fairest figure, for decoding and scaling alike.
double best_ms(int runs, const std::function<void()>& work) {
  work();
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    const double start = thread_cpu_ms();
    work();
    const double ms = thread_cpu_ms() - start;
    if (i == 0 || ms < best) best = ms;
  }
  return best;
}

struct Case {
  int sw, sh, dw, dh;
};

int rows_met = 0, rows = 0;

bool report(const char* what, double ms, double decode_ms) {
  const double ratio = ms / decode_ms;
  ++rows;
  rows_met += ratio <= kGoal;
  std::printf("    %-18s %8.3f ms  ratio %.3f  %s\n", what, ms, ratio,
              ratio <= kGoal ? "ok" : "MISS");
  return ratio <= kGoal;
}

}  // namespace

int main() {
  const Case cases[] = {
      {1500, 750, 320, 180}, {3072, 1620, 768, 405}, {6000, 3000, 1920, 1080}};
  bool all_ok = true;
  bool fused_ok = true;
  std::printf("scaling + packing vs libjpeg-turbo decode (quality 90, 4:2:0, to RGBA);"
              " goal: ratio <= %.2f\n", kGoal);
  for (const Case& c : cases) {
    const std::vector<uint8_t> picture = realistic_picture(c.sw, c.sh);
    tjhandle encoder = tjInitCompress();
    tjhandle decoder = tjInitDecompress();
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_size = 0;
    if (encoder == nullptr || decoder == nullptr ||
        tjCompress2(encoder, picture.data(), c.sw, 0, c.sh, TJPF_RGBA, &jpeg,
                    &jpeg_size, TJSAMP_420, 90, 0) != 0) {
      std::fprintf(stderr, "bench_cliptool_scale: cannot encode the picture\n");
      return 1;
    }
    std::vector<uint8_t> decoded(size_t(4) * c.sw * c.sh);
    const int runs = c.sw > 4000 ? 7 : 15;
    const double decode_ms = best_ms(runs, [&] {
      tjDecompress2(decoder, jpeg, jpeg_size, decoded.data(), c.sw, 0, c.sh,
                    TJPF_RGBA, 0);
    });
    std::vector<uint8_t> rgb888(size_t(3) * c.sw * c.sh), argb(decoded.size());
    for (size_t i = 0; i < size_t(c.sw) * c.sh; ++i)
      std::copy_n(&decoded[4 * i], 3, &rgb888[3 * i]);
    std::printf("%dx%d -> %dx%d: JPEG %lu bytes, decode %.3f ms\n", c.sw, c.sh,
                c.dw, c.dh, jpeg_size, decode_ms);

    const ImageRef rgba{decoded.data(), c.sw, c.sh, 4 * c.sw};
    const ImageRef rgb{rgb888.data(), c.sw, c.sh, 3 * c.sw};
    std::vector<uint8_t> scaled(size_t(4) * c.dw * c.dh);
    std::vector<uint8_t> record(size_t(3) * c.dw * c.dh);
    const MutableImageRef scaled_ref{scaled.data(), c.dw, c.dh, 4 * c.dw};
    const ImageRef scaled_const{scaled.data(), c.dw, c.dh, 4 * c.dw};
    cliptool::Scaler scaler;
    std::vector<uint8_t> green(size_t(c.sw) * c.sh), green_scaled(size_t(c.dw) * c.dh);
    for (size_t i = 0; i < green.size(); ++i) green[i] = decoded[4 * i + 1];
    const double channel_ms = best_ms(runs, [&] {
      scaler.scale_planar8({green.data(), c.sw, c.sh, c.sw},
                           {green_scaled.data(), c.dw, c.dh, c.dw});
    });
    std::printf("  one channel resampled: %.3f ms  ratio %.3f (three for rgb)\n",
                channel_ms, channel_ms / decode_ms);
    for (bool gray : {true, false}) {
      std::printf("  %s\n", gray ? "gray" : "rgb");
      const MutableImageRef out{record.data(), c.dw, c.dh,
                                (gray ? 1 : 3) * c.dw};
      auto pack = [&](cliptool::PixelLayout layout) {
        if (gray) {
          cliptool::pack_gray(scaled_const, layout, record.data());
        } else {
          cliptool::pack_rgb(scaled_const, layout, record.data());
        }
      };
      auto fused = [&](ImageRef src, cliptool::PixelLayout layout) {
        if (gray) {
          scaler.scale_to_gray(src, layout, out);
        } else {
          scaler.scale_to_rgb(src, layout, out);
        }
      };
      all_ok &= report("scale_4ch+pack", best_ms(runs, [&] {
                         scaler.scale_4ch(rgba, scaled_ref);
                         pack(cliptool::kRgba8888);
                       }), decode_ms);
      const bool fused_rgba = report("fused", best_ms(runs, [&] {
                                       fused(rgba, cliptool::kRgba8888);
                                     }), decode_ms);
      all_ok &= report("rgb888 steps", best_ms(runs, [&] {
                         cliptool::convert_rgb888_to_argb8888(
                             rgb, {argb.data(), c.sw, c.sh, 4 * c.sw});
                         scaler.scale_4ch({argb.data(), c.sw, c.sh, 4 * c.sw},
                                          scaled_ref);
                         pack(cliptool::kArgb8888);
                       }), decode_ms);
      const bool fused_rgb = report("rgb888 fused", best_ms(runs, [&] {
                                      fused(rgb, cliptool::kRgb888);
                                    }), decode_ms);
      all_ok &= fused_rgba && fused_rgb;
      fused_ok &= fused_rgba && fused_rgb;
    }
    tjFree(jpeg);
    tjDestroy(encoder);
    tjDestroy(decoder);
  }
  std::printf("goal met in %d of %d rows (%s); fused rows: %s\n", rows_met,
              rows, all_ok ? "all" : "not all",
              fused_ok ? "all met" : "not all met");
  return 0;
}
