/*
 * Turns the command line into clip options, an output path and the help and quiet flags. One pass
 * from left to right matches each word against the option names, and an option that takes a value
 * pulls in the next word itself. The first bad word or value ends the pass with a message, leaving
 * fields set before it as they are. Checks that need the whole line, such as a missing output path
 * or options that do not fit together, come after the pass, the latter through validate.
 */
#include "cli_args.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

namespace crmclip {

// The defaults and limits quoted here are plain text, so they must be changed by hand along with
// the options they describe.
const char kUsage[] =
    "usage: crmclip-write [options] out.crm\n"
    "Writes a sample Canon-container clip for the stand-in Canon SDK.\n"
    "Picture and content:\n"
    "  --frames N              video frames (default 24)\n"
    "  --size WxH              picture size (default 1920x1080)\n"
    "  --quality Q             JPEG quality 1..100 (default 85)\n"
    "  --subsampling S         444, 422, 420 (default) or gray\n"
    "  --camera T              camera model text (default \"EOS C70\")\n"
    "  --created T             creation time \"YYYY:MM:DD HH:MM:SS\"\n"
    "  --serial T              body serial number\n"
    "  --firmware T            firmware version text\n"
    "  --lens T                lens model\n"
    "  --no-camera, --no-created, --no-serial, --no-firmware, --no-lens\n"
    "                          leave that text out of the metadata\n"
    "  --big-endian-tiff       write the metadata TIFF structures as \"MM\"\n"
    "  --bad-frame N           frame N's JPEG bytes are garbage (repeatable)\n"
    "  --threads N             encoder threads (default: up to 8)\n"
    "Container malformations:\n"
    "  --brand XXXX            ftyp major brand (default \"crx \")\n"
    "  --no-ftyp               no ftyp box\n"
    "  --moov-after-mdat       movie box after the media data\n"
    "  --stco                  32-bit stco chunk offsets in place of co64\n"
    "  --second-video-track    a second video track over the same samples\n"
    "  --audio-track           an extra sound track\n"
    "  --meta-frames N         timed-metadata samples (default: --frames)\n"
    "  --no-canon-box          no Canon metadata box\n"
    "  --no-craw               no CRAW sample entry\n"
    "  --samples-per-chunk N   samples per chunk in each track (default 1)\n"
    "  --truncate N            cut N bytes off the end of the file\n"
    "Other:\n"
    "  --jpeg-dir DIR          also write each frame's JPEG into DIR\n"
    "  --quiet                 no summary line on stdout\n"
    "  --help                  this text\n";

namespace {

// Digits only, within [0, max].
bool parse_number(const char* text, uint64_t max, uint64_t* out) {
  // An empty text is refused, since the loop below would otherwise accept it as 0. The result is
  // stored only on success.
  if (!*text) return false;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    unsigned digit = unsigned(*p - '0');
    // Tested before multiplying, so v cannot wrap even when max is the largest 64-bit value. With
    // max 100 and v 10, digit 0 passes (100 / 10 = 10) and digit 1 fails (99 / 10 = 9). This needs
    // max to be at least 9, or max - digit would itself wrap.
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

bool parse_size(const char* text, int* width, int* height) {
  // Splits at the first x; another one lands in the height and is refused as a non-digit, so
  // 10x20x30 fails. A size of 0 passes here and is left to validate.
  const char* x = std::strchr(text, 'x');
  if (!x) return false;
  std::string w(text, x);
  uint64_t wv, hv;
  // Both halves are parsed before either is stored, so a bad size leaves the old one untouched.
  if (!parse_number(w.c_str(), 65535, &wv) || !parse_number(x + 1, 65535, &hv)) return false;
  *width = int(wv);
  *height = int(hv);
  return true;
}

}  // namespace

bool parse_cli_args(int argc, const char* const* argv, CliArgs* args, std::string* error) {
  ClipOptions& c = args->clip;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves the loop's own index, so the value is not read again as an option. The next word is
    // taken whatever it looks like: "--camera --quiet" sets the camera text to "--quiet".
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) return nullptr;
      return argv[++i];
    };
    auto number = [&](uint64_t max, uint64_t* out) {
      const char* v = value();
      if (!v || !parse_number(v, max, out)) {
        *error = arg + " needs a number from 0 to " + std::to_string(max);
        return false;
      }
      return true;
    };
    auto text = [&](std::optional<std::string>* slot) {
      const char* v = value();
      // Null means the line ended. An empty word is a value and gives an empty text, which differs
      // from the absent text of the --no- options.
      if (!v) {
        *error = arg + " needs a value";
        return false;
      }
      *slot = v;
      return true;
    };
    uint64_t n = 0;
    if (arg == "--help") {
      // The pass goes on after this, so an unknown option later in the line still fails.
      args->help = true;
    } else if (arg == "--quiet") {
      args->quiet = true;
    } else if (arg == "--frames") {
      if (!number(1000000, &n)) return false;
      c.frames = uint32_t(n);
    } else if (arg == "--size") {
      const char* v = value();
      if (!v || !parse_size(v, &c.width, &c.height)) {
        *error = "--size needs WxH, for example 1920x1080";
        return false;
      }
    } else if (arg == "--quality") {
      // Lets 0 through; validate holds the lower bound of 1.
      if (!number(100, &n)) return false;
      c.quality = int(n);
    } else if (arg == "--subsampling") {
      const char* v = value();
      if (!v || !parse_subsampling(v, &c.subsampling)) {
        *error = "--subsampling needs 444, 422, 420 or gray";
        return false;
      }
    } else if (arg == "--camera") {
      if (!text(&c.texts.camera)) return false;
    } else if (arg == "--created") {
      if (!text(&c.texts.created)) return false;
    } else if (arg == "--serial") {
      if (!text(&c.texts.serial)) return false;
    } else if (arg == "--firmware") {
      if (!text(&c.texts.firmware)) return false;
    } else if (arg == "--lens") {
      if (!text(&c.texts.lens)) return false;
    } else if (arg == "--no-camera") {
      // The last word wins: --camera after --no-camera puts a text back.
      c.texts.camera.reset();
    } else if (arg == "--no-created") {
      c.texts.created.reset();
    } else if (arg == "--no-serial") {
      c.texts.serial.reset();
    } else if (arg == "--no-firmware") {
      c.texts.firmware.reset();
    } else if (arg == "--no-lens") {
      c.texts.lens.reset();
    } else if (arg == "--big-endian-tiff") {
      c.big_endian_tiff = true;
    } else if (arg == "--bad-frame") {
      // 999999 is the last index of the longest clip. Whether the frame exists depends on
      // --frames, which may come later, so validate decides that.
      if (!number(999999, &n)) return false;
      c.bad_frames.insert(uint32_t(n));
    } else if (arg == "--threads") {
      if (!number(64, &n)) return false;
      c.threads = unsigned(n);
    } else if (arg == "--jpeg-dir") {
      const char* v = value();
      // An empty folder name has to be refused, because an empty jpeg_dir means that no JPEGs are
      // written out.
      if (!v || !*v) {
        *error = "--jpeg-dir needs a folder";
        return false;
      }
      c.jpeg_dir = v;
    } else if (arg == "--brand") {
      const char* v = value();
      if (!v || std::strlen(v) != 4) {
        *error = "--brand needs four characters";
        return false;
      }
      c.brand = v;
    } else if (arg == "--no-ftyp") {
      c.ftyp = false;
    } else if (arg == "--moov-after-mdat") {
      c.moov_after_mdat = true;
    } else if (arg == "--stco") {
      c.stco = true;
    } else if (arg == "--second-video-track") {
      c.second_video_track = true;
    } else if (arg == "--audio-track") {
      c.audio_track = true;
    } else if (arg == "--meta-frames") {
      if (!number(1000000, &n)) return false;
      // Once set, the count no longer follows --frames, and 0 gives a track without samples.
      c.meta_frames = uint32_t(n);
    } else if (arg == "--no-canon-box") {
      c.canon_box = false;
    } else if (arg == "--no-craw") {
      c.craw_entry = false;
    } else if (arg == "--samples-per-chunk") {
      if (!number(1000000, &n)) return false;
      c.samples_per_chunk = uint32_t(n);
    } else if (arg == "--truncate") {
      // No tighter limit is needed, as the writer cuts at most the whole clip.
      if (!number(std::numeric_limits<uint64_t>::max(), &n)) return false;
      c.truncate = n;
    } else if (arg.size() > 1 && arg[0] == '-') {
      *error = "unknown option " + arg;
      return false;
    } else if (args->path.empty()) {
      // A lone "-" also arrives here and is an ordinary file name, not standard output.
      args->path = arg;
    } else {
      *error = "only one output file";
      return false;
    }
  }
  if (!args->help && args->path.empty()) {
    *error = "no output file";
    return false;
  }
  // Help skips validate, so "--quality 0 --help" succeeds.
  return args->help || validate(c, error);
}

}  // namespace crmclip
