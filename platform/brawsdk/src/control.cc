/*
 * Turns environment variables into one shared, read-only Switches object and appends trace lines
 * to a file. read_switches starts from the defaults and changes only what a set variable asks for,
 * using FrameSet to parse the lists. trace is given its path by the caller, so the mutex is the
 * only state its calls share.
 */
#include "control.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace brawsdk {

namespace {

std::mutex g_trace_mutex;

const char* env(const char* name) { return std::getenv(name); }

FrameSet env_frames(const char* name) {
  const char* v = env(name);
  return v != nullptr ? FrameSet(v) : FrameSet();
}

}  // namespace

FrameSet::FrameSet(const std::string& text) {
  size_t at = 0;
  // Items that are neither "all" nor pure digits are skipped without an error: "3,x,7" holds 3 and
  // 7. With <=, a trailing comma gives one last empty item, which is skipped too.
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    if (item == "all") {
      // The digit test comes before strtoull, which would otherwise accept leading blanks and a
      // sign.
      all_ = true;
    } else if (!item.empty() && item.find_first_not_of("0123456789") == std::string::npos) {
      errno = 0;
      const unsigned long long n = std::strtoull(item.c_str(), nullptr, 10);
      // A number too large for 64 bits, such as twenty nines, sets errno and is dropped rather
      // than stored as the maximum.
      if (errno == 0) frames_.push_back(n);
    }
    at = end + 1;
  }
}

bool FrameSet::contains(uint64_t frame) const {
  return all_ || std::find(frames_.begin(), frames_.end(), frame) != frames_.end();
}

std::shared_ptr<const Switches> read_switches() {
  auto s = std::make_shared<Switches>();
  if (const char* v = env("TAVRO_BRAWSDK_TRACE")) s->trace_path = v;
  if (const char* v = env("TAVRO_BRAWSDK_THREADS")) {
    // Text without a leading number reads as 0, which means one worker per processor; 1000 is cut
    // to 256.
    s->threads = static_cast<unsigned>(std::clamp(std::atoi(v), 0, 256));
  }
  // For these switches only presence counts: a variable set to "0" still turns its switch on.
  s->refuse_codec = env("TAVRO_BRAWSDK_REFUSE_CODEC") != nullptr;
  s->refuse_callback = env("TAVRO_BRAWSDK_REFUSE_CALLBACK") != nullptr;
  s->refuse_clone = env("TAVRO_BRAWSDK_REFUSE_CLONE") != nullptr;
  s->no_clip_ex = env("TAVRO_BRAWSDK_NO_CLIP_EX") != nullptr;
  s->fail_clip_queries = env("TAVRO_BRAWSDK_FAIL_CLIP_QUERIES") != nullptr;
  s->refuse_read_jobs = env_frames("TAVRO_BRAWSDK_REFUSE_READ_JOBS");
  s->refuse_read_jobs_once = env_frames("TAVRO_BRAWSDK_REFUSE_READ_JOBS_ONCE");
  s->refuse_submit = env_frames("TAVRO_BRAWSDK_REFUSE_SUBMIT");
  s->fail_reads = env_frames("TAVRO_BRAWSDK_FAIL_READS");
  s->refuse_rgba = env_frames("TAVRO_BRAWSDK_REFUSE_RGBA");
  s->refuse_decode_jobs = env_frames("TAVRO_BRAWSDK_REFUSE_DECODE_JOBS");
  s->refuse_decode_submit = env_frames("TAVRO_BRAWSDK_REFUSE_DECODE_SUBMIT");
  s->fail_frames = env_frames("TAVRO_BRAWSDK_FAIL_FRAMES");
  s->empty_frames = env_frames("TAVRO_BRAWSDK_EMPTY_FRAMES");
  s->fail_keys = env_frames("TAVRO_BRAWSDK_FAIL_KEYS");
  if (const char* v = env("TAVRO_BRAWSDK_FAIL_AUDIO_FROM")) {
    // Needs its own flag because 0 is a valid starting point for the failure.
    s->fail_audio = true;
    s->fail_audio_from = std::strtoull(v, nullptr, 10);
  }
  s->audio_overreport = env("TAVRO_BRAWSDK_AUDIO_OVERREPORT") != nullptr;
  if (const char* v = env("TAVRO_BRAWSDK_REVERSE")) {
    s->reverse = static_cast<unsigned>(std::clamp(std::atoi(v), 0, 1024));
  }
  return s;
}

void trace(const std::string& path, const char* format, ...) {
  if (path.empty()) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had. A 2000-character message is cut to
  // 1022, the newline replaces the terminator at index 1022, and 1023 bytes are written.
  n = std::min(n, static_cast<int>(sizeof line) - 2);
  line[n++] = '\n';
  // One write per line under a process-wide mutex; the file is opened per line so
  // the trace needs no lifetime of its own.
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  // O_APPEND puts each write at the file's current end. If the file cannot be opened, the line is
  // dropped silently.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, line, static_cast<size_t>(n));
  (void)written;
  ::close(fd);
}

std::string fourcc_text(uint32_t code) {
  char text[16];
  // The highest byte comes first: 0x72676261 gives "rgba", while 1 falls back to 0x00000001.
  const char c[4] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16),
                     static_cast<char>(code >> 8), static_cast<char>(code)};
  if (std::all_of(c, c + 4, [](char ch) { return ch >= 0x20 && ch < 0x7F; })) {
    std::snprintf(text, sizeof text, "%c%c%c%c", c[0], c[1], c[2], c[3]);
  } else {
    std::snprintf(text, sizeof text, "0x%08x", code);
  }
  return text;
}

}  // namespace brawsdk
