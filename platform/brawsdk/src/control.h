// The switches tests use to make the stand-in fail on purpose, and the trace of the
// calls it receives (README.md). Read from the environment when a factory is made;
// every codec of that factory and every object of those codecs use that reading.
#ifndef BRAWSDK_CONTROL_H_
#define BRAWSDK_CONTROL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brawsdk {

// A set of frame numbers: a comma-separated list, or "all".
class FrameSet {
 public:
  FrameSet() = default;
  explicit FrameSet(const std::string& text);
  bool contains(uint64_t frame) const;
  bool empty() const { return !all_ && frames_.empty(); }

 private:
  bool all_ = false;
  std::vector<uint64_t> frames_;
};

struct Switches {
  std::string trace_path;          // empty: no trace
  unsigned threads = 0;            // worker threads; 0: one per processor
  bool refuse_codec = false;
  bool refuse_callback = false;
  bool refuse_clone = false;
  bool no_clip_ex = false;
  bool fail_clip_queries = false;
  FrameSet refuse_read_jobs;       // CreateJobReadFrame refused, every time
  FrameSet refuse_read_jobs_once;  // CreateJobReadFrame refused the first time
  FrameSet refuse_submit;          // a read job's Submit refused
  FrameSet fail_reads;             // ReadComplete with a failure
  FrameSet refuse_rgba;            // SetResourceFormat("rgba") refused
  FrameSet refuse_decode_jobs;     // CreateJobDecodeAndProcessFrame refused
  FrameSet refuse_decode_submit;   // a decode job's Submit refused
  FrameSet fail_frames;            // ProcessComplete with a failure
  FrameSet empty_frames;           // ProcessComplete with a 0 x 0 image
  FrameSet fail_keys;              // metadata iterator's GetKey fails at these entries
  bool fail_audio = false;         // GetAudioSamples fails from fail_audio_from on
  uint64_t fail_audio_from = 0;
  bool audio_overreport = false;   // GetAudioSamples reports more than fits the buffer
  unsigned reverse = 0;            // >0: hold completions, release in descending order
};

// Reads the TAVRO_BRAWSDK_* variables.
std::shared_ptr<const Switches> read_switches();

// Appends one line to the trace file at `path` (nothing when empty). Lines of
// concurrent callers never interleave.
void trace(const std::string& path, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// A four-character code as its characters when they are printable, else as hex.
std::string fourcc_text(uint32_t code);

}  // namespace brawsdk

#endif  // BRAWSDK_CONTROL_H_
