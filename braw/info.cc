/*
 * Builds one JSON object that describes a clip and prints it as a single line on stdout. The
 * command opens the clip, info_object queries it and appends the fields in a fixed order, and the
 * metadata members come last. Metadata values pass through format_value, which turns a variant
 * into JSON text or rejects its type. Text from the clip goes through quoted, so it is escaped
 * before it joins the object.
 */
#include "braw/info.h"

#include <cmath>
#include <cstdio>

#include "braw/audio.h"
#include "braw/open_clip.h"
#include "braw/sdk.h"
#include "cliptool/args.h"
#include "cliptool/json_escape.h"
#include "cliptool/output.h"

namespace braw {
namespace {

// Built by appending: GCC 12 at -O3 mistakes "\"" + string for an overlapping
// copy and stops a release build.
std::string quoted(CFStringRef text) {
  std::string out = "\"";
  out += cliptool::json_escape(cfstr(text));
  out += '"';
  return out;
}

// The "metadata" members, each `"key":value`, separated by commas.
std::string metadata_members(IBlackmagicRawClip* clip) {
  std::string members;
  Ref<IBlackmagicRawMetadataIterator> iterator;
  // Without an iterator the result is empty, and the caller still writes a valid "metadata":{}.
  if (clip->GetMetadataIterator(iterator.out()) != S_OK || !iterator) return members;
  bool first = true;
  while (true) {
    CFStringRef key = nullptr;  // kept by the iterator
    if (iterator->GetKey(&key) < 0) break;
    Variant value{};
    VariantInit(&value);
    std::string text;
    // A value that cannot be read or formatted is left out whole, key included. The comma is tied
    // to members actually written, so a skipped first entry leaves no leading comma.
    if (iterator->GetData(&value) == S_OK && format_value(value, &text)) {
      if (!first) members += ',';
      first = false;
      members += quoted(key);
      members += ':';
      members += text;
    }
    // Runs for skipped values too, once per round, before the next value is fetched.
    VariantClear(&value);
    if (iterator->Next() != S_OK) break;
  }
  return members;
}

}  // namespace

// Returns false for a type it has no JSON form for and leaves `out` untouched then.
bool format_value(const Variant& value, std::string* out) {
  char number[64];
  switch (value.vt) {
    case blackmagicRawVariantTypeU8:
      std::snprintf(number, sizeof number, "%u", unsigned{value.uiVal8});
      break;
    case blackmagicRawVariantTypeS16:
      std::snprintf(number, sizeof number, "%d", int{value.iVal16});
      break;
    case blackmagicRawVariantTypeU16:
      std::snprintf(number, sizeof number, "%u", unsigned{value.uiVal16});
      break;
    case blackmagicRawVariantTypeS32:
      std::snprintf(number, sizeof number, "%d", value.intVal);
      break;
    case blackmagicRawVariantTypeU32:
      std::snprintf(number, sizeof number, "%u", value.uintVal);
      break;
    case blackmagicRawVariantTypeFloat32:
      if (std::isfinite(value.fltVal)) {
        // Six significant digits hide the float's rounding noise: 0.1f prints as 0.1, not
        // 0.100000001.
        std::snprintf(number, sizeof number, "%.6g", static_cast<double>(value.fltVal));
      } else {
        std::snprintf(number, sizeof number, "null");
      }
      break;
    case blackmagicRawVariantTypeString:
      *out = quoted(value.bstrVal);
      return true;
    default:
      return false;
  }
  *out = number;
  return true;
}

std::string info_object(IBlackmagicRawClip* clip) {
  // The getters' results are not checked, so these zeros are what gets printed if a call fails
  // without writing its value.
  uint32_t width = 0;
  uint32_t height = 0;
  float frame_rate = 0;
  uint64_t frame_count = 0;
  OwnedString timecode;
  OwnedString camera;
  clip->GetWidth(&width);
  clip->GetHeight(&height);
  clip->GetFrameRate(&frame_rate);
  clip->GetFrameCount(&frame_count);
  clip->GetTimecodeForFrame(0, timecode.out());
  clip->GetCameraType(camera.out());
  // "inf" or "nan" would not be JSON; no real clip has such a rate.
  const double fps = std::isfinite(frame_rate) ? frame_rate : 0.0;
  // 240 frames at 24 fps give 10.000000 seconds; a rate of zero gives 0 instead of a division by
  // zero.
  const double duration = fps > 0 ? static_cast<double>(frame_count) / fps : 0.0;

  bool drop_frame = false;
  if (const Ref<IBlackmagicRawClipEx> ex = query<IBlackmagicRawClipEx>(clip, IID_IBlackmagicRawClipEx)) {
    uint32_t base_rate = 0;
    ex->QueryTimecodeInfo(&base_rate, &drop_frame);
  }

  // Room for every field at its widest (a rate near FLT_MIN makes a 70-digit
  // duration).
  char numbers[512];
  std::snprintf(numbers, sizeof numbers,
                "\"width\":%u,\"height\":%u,\"fps\":%.6f,\"frame_count\":%llu,"
                "\"duration_s\":%.6f,",
                width, height, fps, static_cast<unsigned long long>(frame_count), duration);
  std::string object = "{";
  object += numbers;
  object += "\"timecode\":" + quoted(timecode.get()) + ",";
  object += "\"drop_frame\":";
  object += drop_frame ? "true" : "false";
  object += ",\"camera\":" + quoted(camera.get()) + ",";

  if (const Ref<IBlackmagicRawClipAudio> audio =
          query<IBlackmagicRawClipAudio>(clip, IID_IBlackmagicRawClipAudio)) {
    const SoundFormat f = sound_format(audio.get());
    char sound[160];
    // With 32-bit counts of up to 10 digits and a 64-bit one of up to 20, the text needs at most
    // 106 characters.
    std::snprintf(sound, sizeof sound,
                  "\"audio\":{\"channels\":%u,\"sample_rate\":%u,\"bits\":%u,\"samples\":%llu},",
                  f.channels, f.sample_rate, f.bits, static_cast<unsigned long long>(f.samples));
    object += sound;
  } else {
    object += "\"audio\":null,";
  }
  // Each earlier field ends with its own comma, so this one has to stay last.
  object += "\"metadata\":{" + metadata_members(clip) + "}}";
  return object;
}

int cmd_info(const char* clip) {
  Opened opened;
  if (const int status = open_clip(clip, &opened); status != 0) return status;
  const std::string line = info_object(opened.clip.get()) + "\n";
  // Output may still sit in stdio's buffer after the write, so a closed pipe or full disk might
  // only show at the flush.
  if (!cliptool::write_fully(stdout, line.data(), line.size()) || std::fflush(stdout) != 0) {
    return cliptool::kExitShortWrite;
  }
  return cliptool::kExitOk;
}

}  // namespace braw
