// Decoding on several process references at once gives the same pictures as one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "CrmSdk.h"
#include "fixture.h"

namespace {

namespace fx = crmsdk_fixture;
using fx::Blob;

constexpr int kWidth = 320;
constexpr int kHeight = 160;
constexpr uint32_t kFrames = 24;

// frames[f] and timed[f] belong to the same frame number, so both lists must be filled in step.
// Once filled, the clip is only read, which lets several threads share one copy without a lock.
struct Clip {
  Blob box = fx::sample_metadata_box(false);
  Blob craw = fx::craw_entry(kWidth, kHeight);
  std::vector<Blob> frames;
  std::vector<Blob> timed;
};

// Decodes frames `first`, `first + step`, ... of `clip` on a reference of its own.
void decode_all(const Clip& clip, uint32_t first, uint32_t step, std::vector<Blob>* out,
                int* failures) {
  CrmProcessRef ref = nullptr;
  if (CrmCreateProcessRef(&ref, CRM_FORMAT_CINEMA_RAW_LIGHT, 1, 0, 3, 4) != CRM_OK) {
    // Nothing is written to `out` on this path, so the caller has to look at the counter before it
    // compares pictures.
    ++*failures;
    return;
  }
  uint32_t develop[20] = {80, 0x40001, CRM_FORMAT_CINEMA_RAW_LIGHT, 1};
  uint32_t out_image[16] = {64, 0x40002, CRM_FORMAT_CINEMA_RAW_LIGHT, 2, 1};
  out_image[7] = kWidth;
  out_image[8] = kHeight;
  out_image[15] = 2;
  Blob pack(4096);
  for (uint32_t f = first; f < kFrames; f += step) {
    const CrmHeaderSource sources[3] = {
        {1, clip.box.data(), uint32_t(clip.box.size())},
        {2, clip.craw.data(), uint32_t(clip.craw.size())},
        {0x10001, clip.timed[f].data(), uint32_t(clip.timed[f].size())},
    };
    uint32_t pack_size = 0;
    uint32_t w = 0;
    uint32_t h = 0;
    uint32_t written = 0;
    // Half size in each direction, matching the scale of 2 in out_image[15]: 160 * 80 * 3 = 38400
    // bytes. The two must change together.
    Blob rgb(kWidth / 2 * kHeight / 2 * 3);
    if (CrmCreateHeaderPack(sources, 3, pack.data(), 4096, &pack_size) != CRM_OK ||
        CrmGetOutImageSize(out_image, &w, &h, pack.data(), pack_size) != CRM_OK ||
        CrmGetImage(ref, rgb.data(), uint32_t(rgb.size()), &written, 8, 3, w * 3, 1,
                    clip.frames[f].data(), uint32_t(clip.frames[f].size()), develop, out_image,
                    pack.data(), pack_size) != CRM_OK) {
      ++*failures;
    }
    (*out)[f] = std::move(rgb);
  }
  CrmReleaseProcessRef(ref);
}

TEST(CrmSdkThreads, ParallelDecodesMatchSerialOnes) {
  Clip clip;
  for (uint32_t f = 0; f < kFrames; ++f) {
    clip.frames.push_back(fx::frame(f, fx::jpeg(kWidth, kHeight, f)));
    clip.timed.push_back(fx::timed_metadata(f));
  }
  ASSERT_EQ(CrmInitializeSDKWithDevice(CRM_DEVICE_CPU, nullptr), CRM_OK);
  std::vector<Blob> serial(kFrames);
  int serial_failures = 0;
  decode_all(clip, 0, 1, &serial, &serial_failures);
  // The picture buffer is stored even when a call fails, so without this check two failing runs
  // could compare equal.
  ASSERT_EQ(serial_failures, 0);

  constexpr int kThreads = 6;
  std::vector<Blob> parallel(kFrames);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Thread t takes frames t, t + 6, t + 12 and t + 18, so no two threads write the same element.
    // Both vectors get their full size beforehand, because growing them would move elements that
    // other threads are writing.
    threads.emplace_back(decode_all, std::cref(clip), t, kThreads, &parallel, &failures[t]);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(CrmTerminateSDK(), CRM_OK);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  for (uint32_t f = 0; f < kFrames; ++f) EXPECT_EQ(parallel[f], serial[f]) << f;
}

}  // namespace
