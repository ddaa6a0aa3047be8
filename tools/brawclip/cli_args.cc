/*
 * Turns the argument list into a CliArgs in one left-to-right pass. parse_cli_args matches each
 * option by name, takes its value from the following argument and hands the text to small parsers
 * that return false on a misfit. Metadata entries go through meta_entry, which picks one of the
 * meta_* builders by the type word. Repeated options overwrite earlier ones, while frame lists and
 * metadata entries accumulate. Limits on the finished clip, such as the largest frame count, are
 * left to validate in clip.cc.
 */
#include "cli_args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace brawclip {

// The text ends in a newline because both callers print it without adding one.
const char kUsage[] =
    "usage: brawclip-write <out.braw> [options]\n"
    "  --size WxH                 picture size (320x180)\n"
    "  --frames N                 frame count (24)\n"
    "  --fps F                    frame rate (24; 0 allowed)\n"
    "  --timecode HH:MM:SS:FF     frame 0's timecode (01:00:00:00)\n"
    "  --drop-frame               drop-frame timecode\n"
    "  --camera TEXT              camera type\n"
    "  --no-metadata              no metadata entries (before any --meta)\n"
    "  --meta KEY=TYPE:VALUE      add an entry; TYPE u8 s16 u16 s32 u32 f32 text f64,\n"
    "                             array (VALUE: comma-separated u32s) or a type code\n"
    "                             (VALUE: hex bytes); the first --meta drops the defaults\n"
    "  --sound CH,BITS,RATE,N     interleaved PCM: channels, 16 or 24 bits, rate, sample frames\n"
    "  --distinct N               only N distinct pictures; frame i shows i % N\n"
    "  --quality Q                JPEG quality (85)\n"
    "  --threads N                encoder threads (0: by the machine)\n"
    "  malformations:\n"
    "  --bad-magic                magic \"TVBRAWXX\"\n"
    "  --bad-frame N              frame N's picture is not a JPEG (repeatable)\n"
    "  --frame-past-end N         frame N's picture lies past the end (repeatable)\n"
    "  --picture-size WxH         pictures of another size than the header says\n"
    "  --declare-frames N         header frame count\n"
    "  --frame-table-offset N     header frame table offset\n"
    "  --declare-meta-count N     header metadata entry count\n"
    "  --declare-meta-size N      header metadata size in bytes\n"
    "  --declare-camera-size N    header camera text size\n"
    "  --declare-sound-samples N  header sample frame count\n"
    "  --truncate N               cut N bytes off the end\n"
    "  --quiet                    no summary line\n";

namespace {

// Digits are checked first because strtoull would also take leading blanks and a sign, and would
// turn "-1" into the largest value.
bool number(const std::string& text, uint64_t* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoull reports overflow only through errno, which it does not reset on success, so an old
  // value must be cleared here.
  errno = 0;
  *out = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

bool number32(const std::string& text, uint32_t* out) {
  uint64_t v;
  if (!number(text, &v) || v > UINT32_MAX) return false;
  *out = uint32_t(v);
  return true;
}

// Splits at the first 'x': "320x180" gives 320 and 180, while "320x180x2" fails because "180x2" is
// not all digits. *w may already be set when the height is refused.
bool size_pair(const std::string& text, uint32_t* w, uint32_t* h) {
  const size_t x = text.find('x');
  return x != std::string::npos && number32(text.substr(0, x), w) &&
         number32(text.substr(x + 1), h);
}

// Keeps empty parts, so "1,,2" gives three and an empty text gives one. Callers can therefore
// check the exact part count, and the number parsers refuse the empty ones.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t end = text.find(sep, at);
    parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

bool parse_float(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *out = std::strtod(text.c_str(), &end);
  // The end check refuses trailing text such as "24fps"; isfinite is needed because strtod also
  // accepts "inf" and "nan".
  return errno == 0 && *end == '\0' && std::isfinite(*out);
}

// Parses the digits after an optional minus as an unsigned magnitude. Holding that to INT64_MAX
// keeps the negation from overflowing, at the price of refusing the lowest int64_t value.
bool signed_number(const std::string& text, int64_t* out) {
  uint64_t v;
  if (!text.empty() && text[0] == '-') {
    if (!number(text.substr(1), &v) || v > uint64_t(INT64_MAX)) return false;
    *out = -int64_t(v);
    return true;
  }
  if (!number(text, &v) || v > uint64_t(INT64_MAX)) return false;
  *out = int64_t(v);
  return true;
}

bool meta_entry(const std::string& text, MetaEntry* out) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return false;
  // The colon is searched for only after the '=', so a key may hold colons and a text value may
  // hold either sign: "a:b=text:x=1:2" gives key "a:b", type "text" and value "x=1:2".
  const size_t colon = text.find(':', eq);
  if (colon == std::string::npos) return false;
  const std::string key = text.substr(0, eq);
  const std::string type = text.substr(eq + 1, colon - eq - 1);
  const std::string value = text.substr(colon + 1);
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  // Name and range are tested together, so "u8" with 300 matches no branch here. It then reaches
  // the type code branch, where "u8" is not a number, and ends in the final return false.
  if (type == "text") {
    *out = meta_text(key, value);
  } else if (type == "u8" && number(value, &u) && u <= 0xFF) {
    *out = meta_u8(key, uint8_t(u));
  } else if (type == "u16" && number(value, &u) && u <= 0xFFFF) {
    *out = meta_u16(key, uint16_t(u));
  } else if (type == "u32" && number(value, &u) && u <= UINT32_MAX) {
    *out = meta_u32(key, uint32_t(u));
  } else if (type == "s16" && signed_number(value, &i) && i >= INT16_MIN && i <= INT16_MAX) {
    *out = meta_s16(key, int16_t(i));
  } else if (type == "s32" && signed_number(value, &i) && i >= INT32_MIN && i <= INT32_MAX) {
    *out = meta_s32(key, int32_t(i));
  } else if (type == "f32" && parse_float(value, &d)) {
    *out = meta_f32(key, float(d));
  } else if (type == "f64" && parse_float(value, &d)) {
    *out = meta_f64(key, d);
  } else if (type == "array") {
    std::vector<uint32_t> items;
    // An empty value still yields one empty item, which number32 refuses, so an array needs at
    // least one element.
    for (const std::string& item : split(value, ',')) {
      uint32_t v;
      if (!number32(item, &v)) return false;
      items.push_back(v);
    }
    *out = meta_u32_array(key, items);
  } else if (uint32_t code; number32(type, &code) && value.size() % 2 == 0) {
    // The type is a decimal code and each two hex digits make one byte: "K=258:0aff" stores type
    // 258 with bytes 0A FF. An empty value has even length and gives an entry with no bytes.
    Bytes bytes;
    for (size_t k = 0; k < value.size(); k += 2) {
      char* end = nullptr;
      const std::string pair = value.substr(k, 2);
      const unsigned long b = std::strtoul(pair.c_str(), &end, 16);
      if (*end != '\0') return false;
      bytes.push_back(uint8_t(b));
    }
    *out = meta_raw(key, code, bytes);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool parse_cli_args(int argc, const char* const* argv, CliArgs* args, std::string* error) {
  // Set once the default metadata has been dropped, so that only the first --meta clears the list
  // and later ones add to it.
  bool own_metadata = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value, so the loop does not read it again as an option or a path.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    auto bad = [&](const std::string& why) {
      *error = a + ": " + why;
      return false;
    };
    std::string v;
    uint64_t n = 0;
    uint32_t n32 = 0;
    ClipOptions& c = args->clip;
    if (a == "--help") {
      args->help = true;
    } else if (a == "--quiet") {
      args->quiet = true;
    } else if (a == "--drop-frame") {
      c.drop_frame = true;
    } else if (a == "--bad-magic") {
      c.magic = "TVBRAWXX";
    } else if (a == "--no-metadata") {
      c.metadata.clear();
      own_metadata = true;
    } else if (a.rfind("--", 0) == 0 && !value(&v)) {
      // Options without a value are matched above; from here on the value has already been taken
      // into v, even for an unknown name. The next argument is taken whatever it looks like, so it
      // may itself begin with "--".
      return bad("needs a value");
    } else if (a == "--size") {
      if (!size_pair(v, &c.width, &c.height)) return bad("expected WxH");
    } else if (a == "--picture-size") {
      if (!size_pair(v, &c.picture_width, &c.picture_height)) return bad("expected WxH");
    } else if (a == "--frames") {
      if (!number(v, &c.frames)) return bad("expected a count");
    } else if (a == "--fps") {
      double d;
      if (!parse_float(v, &d)) return bad("expected a number");
      c.fps = float(d);
    } else if (a == "--timecode") {
      const std::vector<std::string> p = split(v, ':');
      uint32_t t[4];
      for (size_t k = 0; k < 4; ++k) {
        // The part count is tested before p[k] is read, so a short list is never indexed past its
        // end. The limit of 255 lets each part fit the uint8_t it is narrowed to below.
        if (p.size() != 4 || !number32(p[k], &t[k]) || t[k] > 255) return bad("expected HH:MM:SS:FF");
      }
      c.start = {uint8_t(t[0]), uint8_t(t[1]), uint8_t(t[2]), uint8_t(t[3])};
    } else if (a == "--camera") {
      c.camera = v;
    } else if (a == "--meta") {
      if (!own_metadata) c.metadata.clear();
      own_metadata = true;
      MetaEntry e;
      if (!meta_entry(v, &e)) return bad("expected KEY=TYPE:VALUE");
      c.metadata.push_back(std::move(e));
    } else if (a == "--sound") {
      const std::vector<std::string> p = split(v, ',');
      if (p.size() != 4 || !number32(p[0], &c.sound.channels) || !number32(p[1], &c.sound.bits) ||
          !number32(p[2], &c.sound.rate) || !number(p[3], &c.sound.samples)) {
        return bad("expected CH,BITS,RATE,SAMPLES");
      }
      c.sound.present = true;
    } else if (a == "--distinct") {
      if (!number(v, &c.distinct)) return bad("expected a count");
    } else if (a == "--quality") {
      // Only the upper bound is tested here; validate turns 0 away later.
      if (!number32(v, &n32) || n32 > 100) return bad("expected 1..100");
      c.quality = int(n32);
    } else if (a == "--threads") {
      if (!number32(v, &n32)) return bad("expected a count");
      c.threads = n32;
    } else if (a == "--bad-frame") {
      if (!number(v, &n)) return bad("expected a frame number");
      // The numbers go into a set, so naming a frame twice changes nothing. Whether the frame
      // exists is not known yet, as --frames may still follow; build passes over numbers beyond
      // the count.
      c.bad_frames.insert(n);
    } else if (a == "--frame-past-end") {
      if (!number(v, &n)) return bad("expected a frame number");
      c.past_end_frames.insert(n);
    } else if (a == "--declare-frames") {
      if (!number(v, &n)) return bad("expected a count");
      // Assigned only when given, so that a declared 0 differs from no override, where build
      // writes the true count.
      c.declared_frames = n;
    } else if (a == "--frame-table-offset") {
      if (!number(v, &n)) return bad("expected an offset");
      c.frame_table_offset = n;
    } else if (a == "--declare-meta-count") {
      if (!number32(v, &n32)) return bad("expected a count");
      c.declared_meta_count = n32;
    } else if (a == "--declare-meta-size") {
      if (!number(v, &n)) return bad("expected a size");
      c.declared_meta_size = n;
    } else if (a == "--declare-camera-size") {
      if (!number32(v, &n32)) return bad("expected a size");
      c.declared_camera_size = n32;
    } else if (a == "--declare-sound-samples") {
      if (!number(v, &n)) return bad("expected a count");
      c.declared_sound_samples = n;
    } else if (a == "--truncate") {
      if (!number(v, &c.truncate)) return bad("expected a byte count");
    } else if (a.rfind("--", 0) == 0) {
      return bad("unknown option");
    }
    // An argument without the leading "--" matches none of the branches above and arrives here as
    // the output path. A single dash does not make an option.
    if (a.rfind("--", 0) != 0) {
      if (!args->path.empty()) return bad("only one output file");
      args->path = a;
    }
  }
  // --help needs no path, but parsing does not stop at it, so a faulty option after it still
  // fails.
  if (!args->help && args->path.empty()) {
    *error = "no output file";
    return false;
  }
  return true;
}

}  // namespace brawclip
