/*
 * Checks the TIFF and metadata-box readers on their own, then the public Crm calls from start to
 * decode. The readers are fed byte buffers that the tests damage at known offsets. For the public
 * calls, a fixture starts the SDK around each test, and its build() turns the current source blobs
 * into a header pack that the later calls read. The decoding fixture adds a process reference and
 * the two parameter records, and its decode() runs the whole chain for one frame. Tests that
 * change a source blob must do so before build().
 */
#include "CrmSdk.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "meta.h"
#include "pack.h"
#include "tools/testsupport/counted_new.h"
#include "tools/testsupport/temp_dir.h"

namespace {

namespace fx = crmsdk_fixture;
using fx::Blob;

crmsdk::Bytes bytes(const Blob& b) { return crmsdk::Bytes{b.data(), b.size()}; }

// ---- TIFF and metadata-box reading ----

TEST(TiffAscii, ReadsBothByteOrdersInlineAndAtOffset) {
  // With its NUL, "EOS C70" takes 8 bytes and is stored at an offset, so each pass covers both
  // ways of storing a value. Tag 0x9003 is not in the structure and must be reported as absent.
  for (bool little : {true, false}) {
    const Blob t = fx::tiff(little, {{0x0110, "EOS C70"}, {0x0007, "1.2"}});
    std::string text;
    ASSERT_TRUE(crmsdk::tiff_ascii(bytes(t), 0x0110, &text)) << little;
    EXPECT_EQ(text, "EOS C70");
    ASSERT_TRUE(crmsdk::tiff_ascii(bytes(t), 0x0007, &text));  // 4 bytes: inline
    EXPECT_EQ(text, "1.2");
    EXPECT_FALSE(crmsdk::tiff_ascii(bytes(t), 0x9003, &text));
  }
}

TEST(TiffAscii, RefusesMalformedStructures) {
  const Blob good = fx::tiff(true, {{0x0110, "a long camera name"}});
  struct Case {
    const char* why;
    size_t at;      // byte to change
    uint8_t value;  // its new value
    size_t keep;    // bytes kept (0: all)
    uint16_t tag = 0x0110;
  };
  // Offsets follow from a structure with one tag: header at 0, entry count at 8, then the entry
  // with its tag at 10, type at 12, value count at 14 and value offset at 18. The text starts at
  // 26 and the structure ends at 45. The entry-count case asks for the absent tag 0x9003, since a
  // search for 0x0110 could stop at the first entry before reaching the end.
  const Case cases[] = {
      {"byte order mark unknown", 0, 'X', 0},
      {"magic is not 42", 2, 43, 0},
      {"IFD offset past the end", 4, 0xf0, 0},
      {"entry count runs past the end", 8, 0x20, 0, 0x9003},
      {"value type not ASCII", 12, 3, 0},
      {"value offset past the end", 18, 0xf0, 0},
      {"value count past the end", 14, 0x7f, 0},
      {"value cut off by the end of the structure", 0, 'I', good.size() - 3},
      {"header cut off", 0, 'I', 7},
  };
  for (const Case& c : cases) {
    Blob t = good;
    t[c.at] = c.value;
    // Cutting comes after the byte change, so c.at may index the full structure. The two cut-off
    // cases write the 'I' that is already there and differ from the good structure only in length.
    if (c.keep) t.resize(c.keep);
    std::string text;
    EXPECT_FALSE(crmsdk::tiff_ascii(bytes(t), c.tag, &text)) << c.why;
  }
}

TEST(TiffAscii, TextEndsAtNulOrCount) {
  Blob t = fx::tiff(false, {{0x0110, "abcdefgh"}});
  std::string text;
  t[t.size() - 5] = '\0';  // "abcd\0fgh\0"
  ASSERT_TRUE(crmsdk::tiff_ascii(bytes(t), 0x0110, &text));
  EXPECT_EQ(text, "abcd");
  Blob unterminated = fx::tiff(false, {{0x0110, "abcdefgh"}});
  // This overwrites the closing NUL, which the stored count of 9 includes. Only the count can end
  // the text now, so the new byte is part of the result.
  unterminated.back() = 'i';
  ASSERT_TRUE(crmsdk::tiff_ascii(bytes(unterminated), 0x0110, &text));
  EXPECT_EQ(text, "abcdefghi");
}

TEST(MetadataBox, FindsChildrenAndStopsAtAMalformedOne) {
  Blob box = fx::metadata_box({{"CMT1", Blob(4, 1)}, {"CMT2", Blob(2, 2)}});
  crmsdk::Bytes payload;
  ASSERT_TRUE(crmsdk::metadata_child(bytes(box), "CMT2", &payload));
  EXPECT_EQ(payload.size, 2u);
  EXPECT_EQ(payload.data[0], 2);
  EXPECT_FALSE(crmsdk::metadata_child(bytes(box), "CMT3", &payload));
  // The box head takes 24 bytes: size, type and the 16-byte user type. Byte 27 is therefore the
  // low byte of the first child's size, which was 12. CMT2 itself is intact, but it can't be
  // reached past a broken sibling.
  box[24 + 3] = 200;  // first child claims more than the box holds
  EXPECT_FALSE(crmsdk::metadata_child(bytes(box), "CMT2", &payload));
  box[24 + 3] = 4;  // smaller than its own head
  EXPECT_FALSE(crmsdk::metadata_child(bytes(box), "CMT2", &payload));
  Blob other = fx::metadata_box({{"CMT2", Blob(2, 2)}});
  other[8] ^= 1;  // another user type
  EXPECT_FALSE(crmsdk::metadata_child(bytes(other), "CMT2", &payload));
}

// ---- The public calls ----

class Sdk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CrmInitializeSDKWithDevice(CRM_DEVICE_CPU, nullptr), CRM_OK);
  }
  // The switches are cleared here even if a test stops early on a failed ASSERT, so they can't
  // leak into the next test of the same process.
  void TearDown() override {
    CrmTerminateSDK();
    unsetenv("TAVRO_CRMSDK_FAIL_FRAMES");
    unsetenv("TAVRO_CRMSDK_TRACE");
    unsetenv("TAVRO_CRMSDK_REFUSE_START");
  }
  // Ends the session and starts a new one, for tests that change the environment after SetUp.
  // Process references should be released first. A failed ASSERT leaves only this helper, not the
  // calling test.
  void restart() {
    CrmTerminateSDK();
    ASSERT_EQ(CrmInitializeSDKWithDevice(CRM_DEVICE_CPU, nullptr), CRM_OK);
  }

  // Builds the pack of frame `number` into `pack_`.
  int32_t build(uint32_t number) {
    // Kept in a member rather than a local, like the other two sources, so the blob outlives the
    // call.
    timed_ = fx::timed_metadata(number);
    const CrmHeaderSource sources[3] = {
        {CRM_SOURCE_METADATA_BOX, box_.data(), static_cast<uint32_t>(box_.size())},
        {CRM_SOURCE_CRAW_ENTRY, craw_.data(), static_cast<uint32_t>(craw_.size())},
        {CRM_SOURCE_TIMED_METADATA, timed_.data(), static_cast<uint32_t>(timed_.size())},
    };
    // Clearing the pack keeps bytes of an earlier build from showing up in this one. The 4096
    // bytes are capacity; the part in use is pack_size_, which later calls must be given.
    pack_.assign(4096, 0);
    return CrmCreateHeaderPack(sources, 3, pack_.data(), 4096, &pack_size_);
  }

  // Returns the text up to its first NUL. The buffer starts zeroed, so the result is well formed
  // even when the call writes nothing, and `status` tells a missing item from an empty text.
  std::string text(uint32_t id, int32_t* status) {
    char buffer[CRM_INFO_TEXT_SIZE] = {};
    *status = CrmGetImageInfo(CRM_FORMAT_CINEMA_RAW_LIGHT, pack_.data(), pack_size_, id, buffer);
    return buffer;
  }

  std::string last_error() {
    char buffer[512] = {};
    CrmGetLastError(buffer, 512);
    return buffer;
  }

  Blob box_ = fx::sample_metadata_box(true);
  Blob craw_ = fx::craw_entry(64, 32);
  Blob timed_;
  Blob pack_;
  uint32_t pack_size_ = 0;
};

TEST_F(Sdk, ReadsSizeAndTextsInBothByteOrders) {
  for (bool little : {true, false}) {
    // The quotes in the camera name must come back unchanged, without any escaping.
    box_ = fx::sample_metadata_box(little, "Canon \"C70\"");
    ASSERT_EQ(build(0), CRM_OK);
    uint32_t format = 0;
    ASSERT_EQ(CrmGetFormatId(pack_.data(), pack_size_, &format), CRM_OK);
    EXPECT_EQ(format, CRM_FORMAT_CINEMA_RAW_LIGHT);
    int32_t width = 0;
    int32_t height = 0;
    EXPECT_EQ(CrmGetImageInfo(format, pack_.data(), pack_size_, CRM_INFO_WIDTH, &width), 0);
    EXPECT_EQ(CrmGetImageInfo(format, pack_.data(), pack_size_, CRM_INFO_HEIGHT, &height), 0);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 32);
    int32_t status = 0;
    EXPECT_EQ(text(CRM_INFO_CAMERA, &status), "Canon \"C70\"");
    EXPECT_EQ(text(CRM_INFO_CREATED, &status), "2024:05:06 07:08:09");
    EXPECT_EQ(text(CRM_INFO_SERIAL, &status), "123456789012");
    EXPECT_EQ(text(CRM_INFO_FIRMWARE, &status), "Firmware Version 1.0.4.1");
    EXPECT_EQ(text(CRM_INFO_LENS, &status), "CN-E 24-105mm");
    EXPECT_EQ(status, CRM_OK);
  }
}

TEST_F(Sdk, MissingAndUnknownItems) {
  // The only text in this box is the creation date. The pack must still build, and each of the
  // other four texts must be reported as not available.
  box_ = fx::metadata_box({{"CMT2", fx::tiff(false, {{0x9003, "2024:01:01 00:00:00"}})}});
  ASSERT_EQ(build(0), CRM_OK);
  int32_t status = 0;
  EXPECT_EQ(text(CRM_INFO_CREATED, &status), "2024:01:01 00:00:00");
  for (uint32_t id : {CRM_INFO_CAMERA, CRM_INFO_LENS, CRM_INFO_SERIAL, CRM_INFO_FIRMWARE}) {
    text(id, &status);
    EXPECT_EQ(status, CRM_ERR_NOT_AVAILABLE) << std::hex << id;
  }
  // An id that names no item gets a different status from a known item whose value is absent.
  text(0x30005, &status);
  EXPECT_EQ(status, CRM_ERR_UNKNOWN_ITEM);
}

TEST_F(Sdk, LongTextIsCutToTheBuffer) {
  box_ = fx::metadata_box({{"CMT1", fx::tiff(true, {{0x0110, std::string(700, 'x')}})}});
  ASSERT_EQ(build(0), CRM_OK);
  // The 16 extra bytes act as a guard zone: they are filled with 'y', so a write past the stated
  // text size shows.
  char buffer[CRM_INFO_TEXT_SIZE + 16];
  std::memset(buffer, 'y', sizeof buffer);
  ASSERT_EQ(CrmGetImageInfo(CRM_FORMAT_CINEMA_RAW_LIGHT, pack_.data(), pack_size_,
                            CRM_INFO_CAMERA, buffer),
            CRM_OK);
  EXPECT_EQ(std::strlen(buffer), size_t{CRM_INFO_TEXT_SIZE - 1});
  EXPECT_EQ(buffer[CRM_INFO_TEXT_SIZE], 'y');  // nothing written past the buffer
}

TEST_F(Sdk, HeaderPackRefusesBadSources) {
  const Blob timed = fx::timed_metadata(0);
  Blob not_craw = craw_;
  // Byte 4 is the first letter of the format code, after the 32-bit size.
  not_craw[4] = 'X';
  Blob not_canon = box_;
  // Byte 20 lies inside the user type, which takes bytes 8 to 23.
  not_canon[20] ^= 0xff;
  struct Case {
    const char* why;
    std::vector<CrmHeaderSource> sources;
    uint32_t capacity;
    int32_t status;
  };
  // Each source points into its blob, so the blobs have to outlive the table of cases.
  auto src = [](uint32_t kind, const Blob& b) {
    return CrmHeaderSource{kind, b.data(), static_cast<uint32_t>(b.size())};
  };
  const Case cases[] = {
      {"no CRAW entry", {src(1, box_), src(0x10001, timed)}, 4096, CRM_ERR_BAD_METADATA},
      {"CRAW entry of another format", {src(1, box_), src(2, not_craw)}, 4096,
       CRM_ERR_BAD_METADATA},
      {"metadata box of another user type", {src(1, not_canon), src(2, craw_)}, 4096,
       CRM_ERR_BAD_METADATA},
      {"kind given twice", {src(1, box_), src(2, craw_), src(2, craw_)}, 4096,
       CRM_ERR_PARAMETER},
      {"unknown kind", {src(1, box_), src(2, craw_), src(7, timed)}, 4096, CRM_ERR_PARAMETER},
      {"empty source", {src(1, box_), src(2, craw_), {0x10001, timed.data(), 0}}, 4096,
       CRM_ERR_PARAMETER},
      {"buffer too small", {src(1, box_), src(2, craw_), src(0x10001, timed)}, 100,
       CRM_ERR_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    Blob pack(4096, 0);
    uint32_t size = 0;
    EXPECT_EQ(CrmCreateHeaderPack(c.sources.data(), static_cast<uint32_t>(c.sources.size()),
                                  pack.data(), c.capacity, &size),
              c.status)
        << c.why;
  }
  // The message belongs to the most recent failure, so the buffer case must stay last in the
  // table.
  EXPECT_EQ(last_error(), "header pack: buffer too small");
}

TEST_F(Sdk, FormatIdRefusesWhatIsNotAPack) {
  ASSERT_EQ(build(0), CRM_OK);
  uint32_t format = 0;
  // Cutting 40 bytes leaves the beginning of the pack intact, so the stated length has to be
  // checked as well as the start.
  EXPECT_EQ(CrmGetFormatId(pack_.data(), pack_size_ - 40, &format), CRM_ERR_BAD_HEADER_PACK);
  Blob junk(256, 0x41);
  EXPECT_EQ(CrmGetFormatId(junk.data(), 256, &format), CRM_ERR_BAD_HEADER_PACK);
}

// Uses no fixture because it needs an SDK that isn't started yet. A refused start must leave it
// that way, which the two NOT_STARTED results show.
TEST(SdkLifecycle, RefusedStartAndCallsBeforeStart) {
  setenv("TAVRO_CRMSDK_REFUSE_START", "no licence for this machine", 1);
  EXPECT_EQ(CrmInitializeSDKWithDevice(CRM_DEVICE_CPU, nullptr), CRM_ERR_START_REFUSED);
  char buffer[512] = {};
  CrmGetLastError(buffer, 512);
  EXPECT_STREQ(buffer, "no licence for this machine");
  // No TearDown clears this switch here, and the start further down has to succeed.
  unsetenv("TAVRO_CRMSDK_REFUSE_START");
  uint32_t format = 0;
  // The buffer holds an error message, not a pack. The expected status shows that the started
  // state is checked before the contents.
  EXPECT_EQ(CrmGetFormatId(buffer, 512, &format), CRM_ERR_NOT_STARTED);
  EXPECT_EQ(CrmTerminateSDK(), CRM_ERR_NOT_STARTED);
  ASSERT_EQ(CrmInitializeSDKWithDevice(CRM_DEVICE_CPU, nullptr), CRM_OK);
  EXPECT_EQ(CrmInitializeSDKWithDevice(CRM_DEVICE_CPU, nullptr), CRM_ERR_ALREADY_STARTED);
  EXPECT_EQ(CrmTerminateSDK(), CRM_OK);
  // Runs after the terminate, as a running SDK could answer "already started" instead of refusing
  // the device.
  EXPECT_EQ(CrmInitializeSDKWithDevice(2, nullptr), CRM_ERR_PARAMETER);
}

// ---- Decoding ----

class Decode : public Sdk {
 protected:
  void SetUp() override {
    Sdk::SetUp();
    craw_ = fx::craw_entry(kWidth, kHeight);
    ASSERT_EQ(CrmCreateProcessRef(&ref_, CRM_FORMAT_CINEMA_RAW_LIGHT, 1, 0, 3, 4), CRM_OK);
  }
  // The reference goes first, while the SDK that made it is still running.
  void TearDown() override {
    CrmReleaseProcessRef(ref_);
    Sdk::TearDown();
  }

  // Fills both records for a full-size source of 96 x 48. Element 0 holds the record's size in
  // bytes: 20 * 4 = 80 and 16 * 4 = 64. Tests that need other values must overwrite them after
  // this call, since it clears everything.
  void records(uint32_t scale) {
    std::memset(develop_, 0, sizeof develop_);
    std::memset(out_image_, 0, sizeof out_image_);
    develop_[0] = 80;
    develop_[1] = 0x40001;
    develop_[2] = CRM_FORMAT_CINEMA_RAW_LIGHT;
    develop_[11] = 3;
    out_image_[0] = 64;
    out_image_[1] = 0x40002;
    out_image_[2] = CRM_FORMAT_CINEMA_RAW_LIGHT;
    out_image_[7] = kWidth;
    out_image_[8] = kHeight;
    out_image_[15] = scale;
  }

  // Decodes `frame` (built for frame `number`) at `scale` into rgb_; returns the status.
  // decode_news_ counts what CrmGetImage allocated through operator new.
  int32_t decode(const Blob& frame, uint32_t number, uint32_t scale, uint32_t* w,
                 uint32_t* h) {
    records(scale);
    // -1 and -2 are the helper's own values, telling a failed preparation from a status of
    // CrmGetImage.
    if (build(number) != CRM_OK) return -1;
    if (CrmGetOutImageSize(out_image_, w, h, pack_.data(), pack_size_) != CRM_OK) return -2;
    // Allocated before counting is switched on, so that the count covers CrmGetImage alone. At
    // scale 2 this is 48 * 24 * 3 = 3456 bytes.
    rgb_.assign(size_t{*w} * *h * 3, 0);
    uint32_t written = 0;
    tavro::testsupport::counted_news = 0;
    tavro::testsupport::count_news = true;
    const int32_t status =
        CrmGetImage(ref_, rgb_.data(), static_cast<uint32_t>(rgb_.size()), &written, 8, 3,
                    *w * 3, 1, frame.data(), static_cast<uint32_t>(frame.size()), develop_,
                    out_image_, pack_.data(), pack_size_);
    tavro::testsupport::count_news = false;
    decode_news_ = tavro::testsupport::counted_news.load();
    return status;
  }

  static constexpr int kWidth = 96;
  static constexpr int kHeight = 48;
  CrmProcessRef ref_ = nullptr;
  int decode_news_ = 0;
  // Neither record has a value until records() runs, so a test that calls the SDK directly must
  // call it first.
  uint32_t develop_[20];
  uint32_t out_image_[16];
  Blob rgb_;
};

TEST_F(Decode, ScaledDecodeMatchesTurboJpeg) {
  const Blob jpeg = fx::jpeg(kWidth, kHeight, 5);
  const Blob frame = fx::frame(5, jpeg);
  for (uint32_t scale : {1u, 2u, 4u, 8u}) {
    uint32_t w = 0;
    uint32_t h = 0;
    ASSERT_EQ(decode(frame, 5, scale, &w, &h), CRM_OK) << last_error();
    EXPECT_EQ(w, kWidth / scale);
    EXPECT_EQ(h, kHeight / scale);
    tjhandle tj = tjInitDecompress();
    Blob direct(rgb_.size());
    // Asking for the reduced size makes the library scale while decoding, and a pitch of 0 means
    // rows without padding. Both sides of 96 x 48 divide by 8, so no scale in the list needs
    // rounding.
    ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), direct.data(), int(w), 0, int(h),
                            TJPF_RGB, 0),
              0);
    tjDestroy(tj);
    EXPECT_EQ(rgb_, direct) << "scale " << scale;
  }
}

TEST_F(Decode, OddSizesRoundUp) {
  craw_ = fx::craw_entry(33, 17);
  records(4);
  // 33 / 4 = 8.25 gives 9 and 17 / 4 = 4.25 gives 5. The record must state the same full size as
  // the CRAW entry.
  out_image_[7] = 33;
  out_image_[8] = 17;
  ASSERT_EQ(build(0), CRM_OK);
  uint32_t w = 0;
  uint32_t h = 0;
  ASSERT_EQ(CrmGetOutImageSize(out_image_, &w, &h, pack_.data(), pack_size_), CRM_OK);
  EXPECT_EQ(w, 9u);
  EXPECT_EQ(h, 5u);
}

TEST_F(Decode, RefusesFramesItCannotDecode) {
  const Blob jpeg = fx::jpeg(kWidth, kHeight, 3);
  Blob no_header = jpeg;
  Blob cut = fx::frame(3, jpeg);
  // The header still states the full JPEG length, which now reaches 100 bytes past the end.
  cut.resize(cut.size() - 100);
  Blob damaged = fx::frame(3, jpeg);
  // Skips the 16-byte frame header and the two-byte start marker, so the data still begins like a
  // JPEG.
  std::memset(damaged.data() + 16 + 2, 0, 64);  // wipes the JPEG's first segments
  const Blob wrong_size = fx::frame(3, fx::jpeg(kWidth / 2, kHeight, 3));
  struct Case {
    const char* why;
    const Blob& frame;
    int32_t status;
  };
  const Case cases[] = {
      {"a real Canon frame (no stand-in header)", no_header, CRM_ERR_UNSUPPORTED_FRAME},
      {"JPEG length past the sample", cut, CRM_ERR_DECODE},
      {"damaged JPEG", damaged, CRM_ERR_DECODE},
      {"picture of another size than the clip", wrong_size, CRM_ERR_DECODE},
  };
  for (const Case& c : cases) {
    uint32_t w = 0;
    uint32_t h = 0;
    EXPECT_EQ(decode(c.frame, 3, 2, &w, &h), c.status) << c.why;
    EXPECT_NE(last_error(), "") << c.why;
    // Refusing a frame must not allocate through operator new.
    EXPECT_EQ(decode_news_, 0) << c.why;
  }
}

TEST_F(Decode, RefusesAPackOfAnotherFrameAndBadRecords) {
  const Blob frame = fx::frame(4, fx::jpeg(kWidth, kHeight, 4));
  uint32_t w = 0;
  uint32_t h = 0;
  // The frame says 4 while the pack is built for 9, and the message must name both.
  EXPECT_EQ(decode(frame, 9, 1, &w, &h), CRM_ERR_PARAMETER);
  EXPECT_EQ(last_error(), "decode: header pack of frame 9 given for frame 4");
  // The pack left by the failed decode above is still valid for size queries. Only the record is
  // wrong from here on: first a scale of 3, then a width of 97 against the pack's 96.
  records(3);
  EXPECT_EQ(CrmGetOutImageSize(out_image_, &w, &h, pack_.data(), pack_size_),
            CRM_ERR_PARAMETER);
  records(2);
  out_image_[7] = kWidth + 1;
  EXPECT_EQ(CrmGetOutImageSize(out_image_, &w, &h, pack_.data(), pack_size_),
            CRM_ERR_PARAMETER);
}

TEST_F(Decode, OutputBufferMustHoldThePicture) {
  const Blob frame = fx::frame(1, fx::jpeg(kWidth, kHeight, 1));
  records(2);
  ASSERT_EQ(build(1), CRM_OK);
  const uint32_t w = kWidth / 2;
  const uint32_t h = kHeight / 2;
  // Rows padded to a wider pitch: the padding stays untouched.
  const uint32_t pitch = w * 3 + 7;
  Blob out(size_t{pitch} * h, 0xee);
  uint32_t written = 0;
  // The last row needs no padding: with w = 48, h = 24 and a pitch of 151, 151 * 23 + 144 = 3617
  // bytes are enough. One byte less must be refused, and so must a pitch of 143, which is shorter
  // than a row.
  ASSERT_EQ(CrmGetImage(ref_, out.data(), pitch * (h - 1) + w * 3, &written, 8, 3, pitch, 1,
                        frame.data(), uint32_t(frame.size()), develop_, out_image_,
                        pack_.data(), pack_size_),
            CRM_OK);
  EXPECT_EQ(written, pitch * (h - 1) + w * 3);
  EXPECT_EQ(out[w * 3], 0xee);
  EXPECT_EQ(CrmGetImage(ref_, out.data(), pitch * (h - 1) + w * 3 - 1, &written, 8, 3, pitch,
                        1, frame.data(), uint32_t(frame.size()), develop_, out_image_,
                        pack_.data(), pack_size_),
            CRM_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(CrmGetImage(ref_, out.data(), uint32_t(out.size()), &written, 8, 3, w * 3 - 1, 1,
                        frame.data(), uint32_t(frame.size()), develop_, out_image_,
                        pack_.data(), pack_size_),
            CRM_ERR_BUFFER_TOO_SMALL);
}

TEST_F(Decode, FailingFrameSwitchAndTrace) {
  const tavro::testsupport::TempDir dir("crmsdk-trace");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir / "trace";
  setenv("TAVRO_CRMSDK_FAIL_FRAMES", "2,7", 1);
  setenv("TAVRO_CRMSDK_TRACE", path.c_str(), 1);
  // The order matters: the environment is set, the old reference is released, and only then is the
  // SDK restarted, so the new session begins with both switches in place.
  CrmReleaseProcessRef(ref_);
  restart();
  ASSERT_EQ(CrmCreateProcessRef(&ref_, CRM_FORMAT_CINEMA_RAW_LIGHT, 1, 0, 3, 4), CRM_OK);
  ASSERT_EQ(CrmSetLUTsDirectory("/opt/luts", 1), CRM_OK);
  for (uint32_t n : {1u, 2u, 7u, 8u}) {
    uint32_t w = 0;
    uint32_t h = 0;
    const int32_t status = decode(fx::frame(n, fx::jpeg(kWidth, kHeight, n)), n, 4, &w, &h);
    // All four frames hold a good JPEG, so the failures of 2 and 7 come from the switch alone.
    EXPECT_EQ(status, n == 2 || n == 7 ? CRM_ERR_DECODE : CRM_OK) << n;
  }
  CrmReleaseProcessRef(ref_);
  // Keeps TearDown from releasing the same reference a second time.
  ref_ = nullptr;
  CrmTerminateSDK();
  // Read only after the terminate, because the trace's terminate line is checked too. Its
  // open_refs=0 depends on the release above.
  const std::string trace = tavro::testsupport::read_file(path);
  EXPECT_NE(trace.find("luts dir=/opt/luts flag=1\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" frame=7 scale=4 look=3,0x0 status=0x8001000b\n"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find(" frame=8 scale=4 look=3,0x0 status=0x0\n"), std::string::npos);
  EXPECT_NE(trace.find("process-ref release id="), std::string::npos);
  EXPECT_NE(trace.find("terminate open_refs=0\n"), std::string::npos);
  ASSERT_EQ(CrmInitializeSDKWithDevice(CRM_DEVICE_CPU, nullptr), CRM_OK);  // for TearDown
}

}  // namespace
