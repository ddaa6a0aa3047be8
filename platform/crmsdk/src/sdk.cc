// The public entry points of the stand-in SDK.
#include <turbojpeg.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "CrmSdk.h"
#include "control.h"
#include "meta.h"
#include "pack.h"

// The object behind CrmProcessRef. CrmCreateProcessRef makes it and g_processes tracks it until
// CrmReleaseProcessRef or CrmTerminateSDK destroys it together with its decoder.
struct CrmProcess {
  // Equals kProcessMagic while the reference is live; CrmGetImage tests it instead of searching
  // the locked set.
  uint32_t magic;
  // Names the reference in the trace and is matched against the refused_refs switch.
  uint32_t id;
  // Both records passed to CrmGetImage must carry this same format id.
  uint32_t format_id;
  tjhandle decoder;  // one per reference, so references decode in parallel
};

namespace crmsdk {
namespace {

constexpr uint32_t kProcessMagic = 0x43524d50;  // "CRMP"
constexpr size_t kFrameHead = 16;               // "TVCRMJ01", frame number, JPEG length
constexpr char kFrameMagic[8] = {'T', 'V', 'C', 'R', 'M', 'J', '0', '1'};
// Opens timed metadata that names its frame: a big-endian frame number follows at byte 8, so 12
// bytes are needed to read it.
constexpr char kTimedMagic[8] = {'T', 'V', 'C', 'R', 'M', 'T', '0', '1'};

// Atomic so that entry points can test it without taking g_state_mutex.
std::atomic<bool> g_started{false};
// Held while fail and trace take their own mutexes; those functions must never take this one in
// return, or calls could deadlock.
std::mutex g_state_mutex;             // start-up, shutdown and the reference set
Switches g_switches;                  // written by start-up before any other call runs
std::set<CrmProcess*> g_processes;    // guarded by g_state_mutex
std::atomic<uint32_t> g_next_process_id{1};

// Reads 32-bit word i in the machine's own byte order, unlike the big-endian packs and frames. The
// copy allows records at any alignment; word 15 covers bytes 60 to 63.
uint32_t word(const void* record, int i) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(record) + 4 * i, 4);
  return v;
}

int32_t not_started() { return fail(CRM_ERR_NOT_STARTED, "the SDK has not been started"); }

// Leaves g_processes alone: the caller has to take the pointer out of the set, or clear the set,
// so that no dangling entry remains.
void release_process(CrmProcess* p) {
  tjDestroy(p->decoder);
  p->magic = 0;
  delete p;
}

// What a decode of a pack's clip with an output-image record delivers.
struct Geometry {
  PackView view;
  int32_t full_width = 0;
  int32_t full_height = 0;
  uint32_t reduction = 1;
  uint32_t out_width = 0;   // the full size divided by the reduction, rounded up
  uint32_t out_height = 0;
};

// Reads the pack and checks the output-image record against it.
int32_t geometry(const void* pack, uint32_t pack_size, const void* record, uint32_t format_id,
                 Geometry* g) {
  // craw_size accepts a zero width or height, so they are refused here. An output height of 0
  // would make the out_height - 1 in CrmGetImage wrap around.
  if (!parse_pack(pack, pack_size, &g->view) ||
      !craw_size(g->view.craw_entry, &g->full_width, &g->full_height) || g->full_width <= 0 ||
      g->full_height <= 0) {
    return fail(CRM_ERR_BAD_HEADER_PACK, "not a header pack");
  }
  // The caller has checked that record is not null, and it must be readable up to word 15. Length
  // and tag come first because the other words mean nothing in a different record.
  if (word(record, 0) != CRM_OUT_IMAGE_SIZE || word(record, 1) != CRM_OUT_IMAGE_TAG) {
    return fail(CRM_ERR_PARAMETER, "output-image record: wrong length or tag");
  }
  if (word(record, 2) != format_id) {
    return fail(CRM_ERR_PARAMETER, "output-image record: wrong format id");
  }
  if (word(record, 7) != static_cast<uint32_t>(g->full_width) ||
      word(record, 8) != static_cast<uint32_t>(g->full_height)) {
    return fail(CRM_ERR_PARAMETER, "output-image record: size differs from the clip's");
  }
  const uint32_t r = word(record, 15);
  if (r != 1 && r != 2 && r != 4 && r != 8) {
    return fail(CRM_ERR_PARAMETER, "output-image record: reduction must be 1, 2, 4 or 8");
  }
  g->reduction = r;
  // Adding r - 1 rounds up: 4096 at reduction 8 gives 512, while 1081 at reduction 2 gives 1082 /
  // 2 = 541. Since the full size is at least 1, the output size is too.
  g->out_width = (static_cast<uint32_t>(g->full_width) + r - 1) / r;
  g->out_height = (static_cast<uint32_t>(g->full_height) + r - 1) / r;
  return CRM_OK;
}

}  // namespace
}  // namespace crmsdk

using namespace crmsdk;

extern "C" {

int32_t CrmInitializeSDKWithDevice(int32_t device, void* reserved) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  if (g_started.load()) return fail(CRM_ERR_ALREADY_STARTED, "the SDK is already running");
  // The switches come first because they hold the trace path, and the trace opens before the
  // checks so that a refused start is recorded as well.
  g_switches = read_switches();
  // Ids begin at 1 again on each start, so the refused_refs numbers count from the latest start.
  g_next_process_id.store(1);
  trace_open(g_switches.trace_path);
  int32_t status = CRM_OK;
  if (device != CRM_DEVICE_CPU || reserved != nullptr) {
    status = fail(CRM_ERR_PARAMETER, "unsupported device %d", device);
  } else if (g_switches.refuse_start) {
    status = fail(CRM_ERR_START_REFUSED, "%s", g_switches.refuse_text.c_str());
  }
  trace("init device=%d status=0x%x", device, static_cast<unsigned>(status));
  if (status != CRM_OK) {
    // A refused start must not leave the trace open: trace_open keeps a descriptor that is already
    // open, so the next start could not switch to another path.
    trace_close();
    return status;
  }
  // Set last, so a call that sees true also finds the switches filled in.
  g_started.store(true);
  return CRM_OK;
}

int32_t CrmGetLastError(char* buffer, int32_t size) {
  // Returns the bare code instead of going through fail, which would overwrite the very text the
  // caller wants to read.
  if (buffer == nullptr || size <= 0) return CRM_ERR_PARAMETER;
  last_error(buffer, size);
  return CRM_OK;
}

int32_t CrmSetLUTsDirectory(const char* directory, int32_t flag) {
  if (!g_started.load()) return not_started();
  if (directory == nullptr) return fail(CRM_ERR_PARAMETER, "no look-up table folder");
  trace("luts dir=%s flag=%d", directory, flag);
  return CRM_OK;
}

int32_t CrmCreateHeaderPack(const CrmHeaderSource* sources, uint32_t count, void* pack,
                            uint32_t capacity, uint32_t* packSize) {
  if (!g_started.load()) return not_started();
  // build_pack sets this on each failing path and also does the null checks for the sources, the
  // pack and packSize.
  const char* why = "";
  const int32_t status =
      build_pack(sources, count, static_cast<uint8_t*>(pack), capacity, packSize, &why);
  trace("header-pack sources=%u status=0x%x", count, static_cast<unsigned>(status));
  return status == CRM_OK ? CRM_OK : fail(status, "%s", why);
}

int32_t CrmGetFormatId(const void* pack, uint32_t packSize, uint32_t* formatId) {
  if (!g_started.load()) return not_started();
  PackView view;
  int32_t width = 0;
  int32_t height = 0;
  if (formatId == nullptr) return fail(CRM_ERR_PARAMETER, "no format id result");
  if (!parse_pack(pack, packSize, &view)) {
    return fail(CRM_ERR_BAD_HEADER_PACK, "not a header pack");
  }
  // The stored id is a constant, so the real work of this call is checking that the pack and its
  // sample entry are usable.
  if (!craw_size(view.craw_entry, &width, &height)) {
    return fail(CRM_ERR_BAD_METADATA, "unrecognised sample entry");
  }
  *formatId = CRM_FORMAT_CINEMA_RAW_LIGHT;
  return CRM_OK;
}

int32_t CrmGetImageInfo(uint32_t formatId, const void* pack, uint32_t packSize,
                        uint32_t infoId, void* result) {
  if (!g_started.load()) return not_started();
  // The checks form one chain rather than returning early, so each outcome after the start check
  // reaches the trace line at the end.
  int32_t status = CRM_OK;
  PackView view;
  if (result == nullptr) {
    status = fail(CRM_ERR_PARAMETER, "no result buffer");
  } else if (formatId != CRM_FORMAT_CINEMA_RAW_LIGHT) {
    status = fail(CRM_ERR_PARAMETER, "unknown format id");
  } else if (!parse_pack(pack, packSize, &view)) {
    status = fail(CRM_ERR_BAD_HEADER_PACK, "not a header pack");
  } else if (infoId == CRM_INFO_WIDTH || infoId == CRM_INFO_HEIGHT) {
    int32_t width = 0;
    int32_t height = 0;
    if (!craw_size(view.craw_entry, &width, &height)) {
      status = fail(CRM_ERR_BAD_METADATA, "unrecognised sample entry");
    } else {
      const int32_t value = infoId == CRM_INFO_WIDTH ? width : height;
      // Copied bytewise because result is an untyped pointer that may not be aligned for an
      // int32_t.
      std::memcpy(result, &value, sizeof value);
    }
  } else {
    std::string text;
    status = text_item(view.metadata_box, infoId, &text);
    if (status == CRM_OK) {
      // Leaves room for the NUL: a 600-byte text is cut to 511 bytes, while an 11-byte text writes
      // 12 bytes and leaves the rest of the buffer as it was.
      const size_t n = std::min(text.size(), static_cast<size_t>(CRM_INFO_TEXT_SIZE - 1));
      std::memcpy(result, text.data(), n);
      static_cast<char*>(result)[n] = '\0';
    } else {
      // Called only to store the text; status already holds the code to return.
      fail(status, "%s",
           status == CRM_ERR_UNKNOWN_ITEM ? "unknown image-information item"
                                          : "the clip does not carry this item");
    }
  }
  trace("image-info id=0x%x status=0x%x", infoId, static_cast<unsigned>(status));
  return status;
}

int32_t CrmCreateProcessRef(CrmProcessRef* ref, uint32_t formatId, uint32_t device,
                            uint32_t option, uint32_t quality, uint32_t threadHint) {
  if (!g_started.load()) return not_started();
  int32_t status = CRM_OK;
  // Every attempt gets the next id, so a test can refuse the n-th reference made.
  const uint32_t id = g_next_process_id.fetch_add(1);
  // The id has been used up by now, so an attempt with bad arguments still shifts the numbering of
  // later references.
  if (ref == nullptr || device != CRM_DEVICE_CPU) {
    status = fail(CRM_ERR_PARAMETER, "process reference: bad arguments");
  } else if (formatId != CRM_FORMAT_CINEMA_RAW_LIGHT) {
    status = fail(CRM_ERR_PARAMETER, "process reference: unknown format id");
  } else if (listed(g_switches.refused_refs, id)) {
    // Uses the same code as a real shortage below, so a test can drive the caller's out-of-memory
    // path.
    status = fail(CRM_ERR_OUT_OF_MEMORY, "process reference: refused on purpose");
  } else {
    tjhandle decoder = tjInitDecompress();
    auto* p = decoder ? new (std::nothrow) CrmProcess{kProcessMagic, id, formatId, decoder}
                      : nullptr;
    if (p == nullptr) {
      // Reached when either step failed; a decoder that was made has no owner yet and must be
      // destroyed here.
      if (decoder) tjDestroy(decoder);
      status = fail(CRM_ERR_OUT_OF_MEMORY, "process reference: out of memory");
    } else {
      std::lock_guard<std::mutex> lock(g_state_mutex);
      g_processes.insert(p);
      *ref = p;
    }
  }
  trace("process-ref create id=%u args=%u,%u,%u,%u status=0x%x", id, device, option, quality,
        threadHint, static_cast<unsigned>(status));
  return status;
}

int32_t CrmGetOutImageSize(const void* outImage, uint32_t* width, uint32_t* height,
                           const void* pack, uint32_t packSize) {
  if (!g_started.load()) return not_started();
  if (outImage == nullptr || width == nullptr || height == nullptr) {
    return fail(CRM_ERR_PARAMETER, "output size: bad arguments");
  }
  Geometry g;
  // Uses the same calculation as CrmGetImage, so a buffer sized from this answer matches the
  // decode. No reference is involved, hence the fixed format id.
  const int32_t status = geometry(pack, packSize, outImage, CRM_FORMAT_CINEMA_RAW_LIGHT, &g);
  if (status != CRM_OK) return status;
  *width = g.out_width;
  *height = g.out_height;
  return CRM_OK;
}

int32_t CrmGetImage(CrmProcessRef ref, void* buffer, uint32_t bufferSize, uint32_t* written,
                    uint32_t bitsPerSample, uint32_t channels, uint32_t rowBytes,
                    uint32_t topDown, const void* frame, uint32_t frameSize,
                    const void* developParam, const void* outImage, const void* pack,
                    uint32_t packSize) {
  if (!g_started.load()) return not_started();
  // No lock is taken, so decodes on different references run side by side. The reference must stay
  // unreleased until the call returns, since its memory is read throughout.
  if (ref == nullptr || ref->magic != kProcessMagic) {
    return fail(CRM_ERR_PARAMETER, "decode: not a process reference");
  }
  // Row length and buffer size are judged further down, once the output size is known.
  if (buffer == nullptr || written == nullptr || frame == nullptr || developParam == nullptr ||
      outImage == nullptr || bitsPerSample != 8 || channels != 3 || topDown > 1) {
    return fail(CRM_ERR_PARAMETER, "decode: bad arguments");
  }
  if (word(developParam, 0) != CRM_DEVELOP_PARAM_SIZE ||
      word(developParam, 1) != CRM_DEVELOP_PARAM_TAG ||
      word(developParam, 2) != ref->format_id) {
    return fail(CRM_ERR_PARAMETER, "decode: bad development-parameter record");
  }
  Geometry g;
  int32_t status = geometry(pack, packSize, outImage, ref->format_id, &g);
  if (status != CRM_OK) return status;
  const uint32_t reduction = g.reduction;
  const uint32_t out_width = g.out_width;
  const uint32_t out_height = g.out_height;

  const auto* bytes = static_cast<const uint8_t*>(frame);
  if (frameSize < kFrameHead || std::memcmp(bytes, kFrameMagic, sizeof kFrameMagic) != 0) {
    // Traced separately with "-" because a frame without the expected magic has no frame number to
    // show.
    trace("decode ref=%u frame=- scale=%u status=0x%x", ref->id, reduction,
          static_cast<unsigned>(CRM_ERR_UNSUPPORTED_FRAME));
    return fail(CRM_ERR_UNSUPPORTED_FRAME, "decode: this frame format is not supported");
  }
  const uint32_t number = be32(bytes + 8);
  const uint32_t jpeg_size = be32(bytes + 12);
  const uint32_t look = word(developParam, 11);
  const uint32_t look_select = word(developParam, 17);
  // The frame match below applies only when this source is present, holds at least 12 bytes and
  // starts with kTimedMagic; otherwise the pack is accepted for any frame.
  const Bytes& timed = g.view.timed_metadata;
  // The last row counts only its pixels, not its full stride: 2 rows of 4096 pixels at a stride of
  // 12300 need 12300 + 12288 = 24588 bytes. The arithmetic is 64-bit so that a huge stride cannot
  // wrap and pass the size test.
  const uint64_t needed =
      uint64_t{rowBytes} * (out_height - 1) + uint64_t{out_width} * 3;
  // Fixed room: a decode that fails for lack of memory must still report it.
  char why[256] = "";
  // frameSize is at least kFrameHead by now, so the subtraction cannot wrap. Bytes after the JPEG
  // data are tolerated.
  if (jpeg_size > frameSize - kFrameHead) {
    status = CRM_ERR_DECODE;
    std::snprintf(why, sizeof why, "decode: frame %u is cut short", number);
  } else if (timed.data != nullptr && timed.size >= 12 &&
             std::memcmp(timed.data, kTimedMagic, sizeof kTimedMagic) == 0 &&
             be32(timed.data + 8) != number) {
    // The pack must be built for the frame being decoded.
    status = CRM_ERR_PARAMETER;
    std::snprintf(why, sizeof why, "decode: header pack of frame %u given for frame %u",
                  be32(timed.data + 8), number);
  } else if (listed(g_switches.failing_frames, number)) {
    status = CRM_ERR_DECODE;
    std::snprintf(why, sizeof why, "decode: frame %u refused on purpose", number);
  } else if (rowBytes < uint64_t{out_width} * 3 || needed > bufferSize) {
    // This test has to precede the decode, because tjDecompress2 is told the stride and height but
    // not the buffer size. It also guarantees that needed fits the 32-bit value stored in written.
    status = CRM_ERR_BUFFER_TOO_SMALL;
    std::snprintf(why, sizeof why, "decode: output buffer too small");
  } else {
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    const auto* jpeg = bytes + kFrameHead;
    // The header is read first because the JPEG must have the clip's full size, not the reduced
    // one; tjDecompress2 then scales down to out_width by out_height while decoding.
    if (tjDecompressHeader3(ref->decoder, jpeg, jpeg_size, &width, &height, &subsampling,
                            &colorspace) != 0) {
      status = CRM_ERR_DECODE;
      std::snprintf(why, sizeof why, "decode: %s", tjGetErrorStr2(ref->decoder));
    } else if (width != g.full_width || height != g.full_height) {
      status = CRM_ERR_DECODE;
      std::snprintf(why, sizeof why, "decode: picture size differs from the clip's");
    } else if (tjDecompress2(ref->decoder, jpeg, jpeg_size, static_cast<uint8_t*>(buffer),
                             static_cast<int>(out_width), static_cast<int>(rowBytes),
                             static_cast<int>(out_height), TJPF_RGB,
                             topDown ? 0 : TJFLAG_BOTTOMUP) != 0) {
      // The buffer may already hold some rows at this point; written is set on success only, so
      // the caller must go by the status.
      status = CRM_ERR_DECODE;
      std::snprintf(why, sizeof why, "decode: %s", tjGetErrorStr2(ref->decoder));
    } else {
      *written = static_cast<uint32_t>(needed);
    }
  }
  trace("decode ref=%u frame=%u scale=%u look=%u,0x%x status=0x%x", ref->id, number,
        reduction, look, look_select, static_cast<unsigned>(status));
  // The text is passed as an argument, not as the format, so a percent sign in a TurboJPEG message
  // is copied literally.
  return status == CRM_OK ? CRM_OK : fail(status, "%s", why);
}

int32_t CrmReleaseProcessRef(CrmProcessRef ref) {
  // Tested before the start check, so releasing null succeeds even when the SDK is not running.
  if (ref == nullptr) return CRM_OK;
  if (!g_started.load()) return not_started();
  {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    // The set compares pointer values only, so an unknown pointer is refused without being read.
    // Erasing under the lock also lets just one of two competing releases go on to free the
    // object.
    if (g_processes.erase(ref) == 0) {
      return fail(CRM_ERR_PARAMETER, "release: not a process reference");
    }
  }
  // Has to come before release_process, which frees the memory that holds the id.
  trace("process-ref release id=%u", ref->id);
  release_process(ref);
  return CRM_OK;
}

int32_t CrmTerminateSDK(void) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  if (!g_started.load()) return not_started();
  // Written first, while the set still shows how many references the caller left open and the
  // trace file can still take the line.
  trace("terminate open_refs=%zu", g_processes.size());
  for (CrmProcess* p : g_processes) release_process(p);
  // The pointers are dangling after the loop; emptying the set keeps a later start from releasing
  // them again.
  g_processes.clear();
  g_started.store(false);
  trace_close();
  return CRM_OK;
}

}  // extern "C"
