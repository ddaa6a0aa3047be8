#include "sysmedia/sampler.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "sysmedia/sampler_picture.h"
#include "sysmedia/sampler_plan.h"

namespace sysmedia {

namespace {

constexpr int64_t kNoStamp = std::numeric_limits<int64_t>::min();

int hardware_threads() {
  unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : static_cast<int>(count);
}

// Writes `repeat` copies of a picture; false when the output is gone.
bool write_records(const RecordWriter& write, const uint8_t* rgb, size_t size, int64_t repeat,
                   SampleOutcome* outcome) {
  for (int64_t i = 0; i < repeat; ++i) {
    if (!write(rgb, size)) {
      outcome->write_failed = true;
      return false;
    }
    ++outcome->written;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Exact: one forward pass.

// An answer on its way from the decoding thread to the writer: the frame
// (null when those samples failed) for `repeat` consecutive samples.
struct ExactAnswer {
  FramePtr frame;
  int64_t repeat = 0;
};

// A short queue between the decoding thread and the writer, so decoding
// runs on while the writer scales and writes.
class AnswerQueue {
 public:
  // Blocks while the queue is full. False when the writer has stopped.
  bool push(ExactAnswer answer) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || answers_.size() < kCapacity; });
    if (stopped_) return false;
    answers_.push_back(std::move(answer));
    lock.unlock();
    changed_.notify_all();
    return true;
  }
  // Blocks until an answer or the end. False at the end.
  bool pop(ExactAnswer* answer) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return finished_ || !answers_.empty(); });
    if (answers_.empty()) return false;
    *answer = std::move(answers_.front());
    answers_.pop_front();
    lock.unlock();
    changed_.notify_all();
    return true;
  }
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    answers_.clear();
    changed_.notify_all();
  }
  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

 private:
  static constexpr size_t kCapacity = 4;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ExactAnswer> answers_;  // guarded by mutex_
  bool finished_ = false;            // guarded by mutex_
  bool stopped_ = false;             // guarded by mutex_
};

// The decoding side of the exact run. Packets wait in a short look-ahead
// until it is certain whether some sample needs their picture; pictures
// nobody needs are not decoded when no other picture refers to them.
class ExactPass {
 public:
  ExactPass(const SampleRequest& request, SampleSource* source, AnswerQueue* answers)
      : source_(source),
        answers_(answers),
        clock_{request.fps, source->stream()->time_base, source->origin()},
        count_(request.count) {
    AVCodecID codec = source->stream()->codecpar->codec_id;
    // Only where both the container's time stamps and the codec's notion of
    // a picture nobody refers to are dependable.
    const char* container = source->format()->iformat->name;
    may_skip_ = (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC) &&
                std::string_view(container).find("mp4") != std::string_view::npos;
    // Jumps go to key frames by presentation time; seek_to_key checks
    // where each one lands.
    keys_ = source->key_frames();
    for (const KeyFrame& key : keys_) key_times_.push_back(key.pts);
  }

  void run() {
    frame_ = make_frame();
    if (!frame_) {
      answers_->finish();
      return;
    }
    while (next_ < count_ && !stopped_) {
      if (next_ != jump_checked_for_) consider_jump();
      if (lookahead_.empty()) {
        if (input_end_) break;
        read_one();
        continue;
      }
      Need need = decide(*lookahead_.front());
      if (need == Need::kUnknown) {
        if (!input_end_ && lookahead_.size() < kMaxLookahead) {
          read_one();
          continue;
        }
        need = Need::kYes;
      }
      PacketPtr packet = std::move(lookahead_.front());
      lookahead_.pop_front();
      source_->decoder()->skip_frame = need == Need::kYes ? AVDISCARD_DEFAULT : AVDISCARD_NONREF;
      feed(packet.get());
    }
    if (next_ < count_ && !stopped_) {
      source_->decoder()->skip_frame = AVDISCARD_DEFAULT;
      feed(nullptr);
    }
    // Samples after the last frame still show it; after a read error, or
    // with no frame at all, they fail.
    if (next_ < count_ && !stopped_) {
      emit(input_error_ ? FramePtr() : std::move(pending_), count_ - next_);
    }
    answers_->finish();
  }

 private:
  enum class Need { kYes, kNo, kUnknown };
  static constexpr size_t kMaxLookahead = 64;
  static constexpr size_t kMaxSeen = 512;

  void read_one() {
    PacketPtr packet = make_packet();
    int result = packet ? source_->read_packet(packet.get()) : AVERROR(ENOMEM);
    if (result < 0) {
      input_end_ = true;
      if (input_stopped_early(*source_->format(), source_->stream(), result)) {
        input_error_ = true;
      }
      return;
    }
    // The look-ahead relies on decoding time stamps that grow and never
    // pass the presentation time stamps.
    if (packet->pts == AV_NOPTS_VALUE || packet->dts == AV_NOPTS_VALUE ||
        packet->dts > packet->pts || (last_dts_ != kNoStamp && packet->dts <= last_dts_)) {
      may_skip_ = false;
    }
    if (packet->dts != AV_NOPTS_VALUE) last_dts_ = packet->dts;
    int64_t stamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    if (stamp != AV_NOPTS_VALUE) {
      max_dts_ = std::max(max_dts_, stamp);
      read_front_ = std::max(read_front_, stamp);
    }
    if (packet->pts != AV_NOPTS_VALUE) {
      seen_.insert(packet->pts);
      if (seen_.size() > kMaxSeen) seen_.erase(seen_.begin());
      min_seen_ = std::min(min_seen_, packet->pts);
    }
    lookahead_.push_back(std::move(packet));
  }

  // Whether some sample needs this packet's picture: the last picture at or
  // before a sample's time, or the first picture of all.
  Need decide(const AVPacket& packet) {
    if (!may_skip_ || packet.pts == AV_NOPTS_VALUE || packet.pts <= min_seen_) return Need::kYes;
    int64_t sample = first_sample_at_or_after(clock_, packet.pts, next_, count_);
    if (sample >= count_) return Need::kNo;  // every sample left lies before it
    int64_t time = clock_.at(sample);
    // Every later packet starts decoding after max_dts_ and is shown no
    // earlier than it starts: all pictures up to `time` are known once
    // max_dts_ passes it.
    if (max_dts_ <= time && !input_end_) return Need::kUnknown;
    auto later = seen_.upper_bound(packet.pts);
    return later != seen_.end() && *later <= time ? Need::kNo : Need::kYes;
  }

  void feed(AVPacket* packet) {
    AVCodecContext* decoder = source_->decoder();
    int result = avcodec_send_packet(decoder, packet);
    while (result == AVERROR(EAGAIN)) {
      receive();
      result = avcodec_send_packet(decoder, packet);
    }
    // A packet the decoder refuses leaves a gap; the pictures around it
    // still come, and damaged ones fail the samples they would answer.
    receive();
  }

  void receive() {
    for (;;) {
      int result = avcodec_receive_frame(source_->decoder(), frame_.get());
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
      if (result < 0) continue;
      take(frame_.get());
      av_frame_unref(frame_.get());
      if (stopped_) return;
    }
  }

  void take(AVFrame* frame) {
    int64_t stamp = frame->best_effort_timestamp;
    if (stamp == AV_NOPTS_VALUE) stamp = last_stamp_ == kNoStamp ? clock_.origin : last_stamp_ + 1;
    last_stamp_ = stamp;
    if (checking_jump_) {
      // Pictures decoded after the key frame but shown before it (an open
      // group's leading pictures) may lack what they refer to; no sample
      // left needs them.
      if (stamp < keys_[jump_key_].pts) return;
      checking_jump_ = false;
      // The key frame is shown after the sample it was meant for: start one
      // key frame earlier.
      if (stamp > clock_.at(next_) && jump_key_ > 0) {
        jump_to(jump_key_ - 1);
        return;
      }
    }
    if (next_ >= count_) return;
    int64_t end = first_sample_at_or_after(clock_, stamp, next_, count_);
    if (end > next_) {
      FramePtr answer = pending_ ? std::move(pending_) : FramePtr(av_frame_clone(frame));
      emit(std::move(answer), end - next_);
    }
    pending_.reset(av_frame_clone(frame));
  }

  void emit(FramePtr frame, int64_t repeat) {
    if (frame && !frame_is_sound(*frame)) frame.reset();
    next_ += repeat;
    if (!answers_->push(ExactAnswer{std::move(frame), repeat})) stopped_ = true;
  }

  // Jumps over a stretch no sample needs: when a key frame at or before
  // the next sample lies beyond everything read so far.
  void consider_jump() {
    jump_checked_for_ = next_;
    if (keys_.empty() || next_ >= count_) return;
    int64_t key = last_key_at_or_before(key_times_, clock_.at(next_));
    if (key < 0 || decoding_stamp(keys_[key]) <= read_front_) return;
    jump_to(key);
  }

  static int64_t decoding_stamp(const KeyFrame& key) {
    return key.dts != AV_NOPTS_VALUE ? key.dts : key.pts;
  }

  void jump_to(int64_t key) {
    const bool landed = source_->seek_to_key(static_cast<size_t>(key));
    // Failing that, go on from the start, reading in order; failing that
    // too, the samples left fail.
    const bool rewound = !landed && key > 0 && source_->seek_to_key(0);
    lookahead_.clear();
    seen_.clear();
    pending_.reset();
    min_seen_ = std::numeric_limits<int64_t>::max();
    max_dts_ = kNoStamp;
    last_dts_ = kNoStamp;
    input_end_ = !landed && !rewound;
    input_error_ = input_end_;
    checking_jump_ = landed;
    if (landed) {
      read_front_ = decoding_stamp(keys_[key]);
      jump_key_ = key;
    } else {
      read_front_ = kNoStamp;
      keys_.clear();
      key_times_.clear();
    }
  }

  SampleSource* source_;
  AnswerQueue* answers_;
  SampleClock clock_;
  int64_t count_;
  bool may_skip_ = false;
  std::vector<KeyFrame> keys_;
  std::vector<int64_t> key_times_;  // their presentation times

  FramePtr frame_;
  FramePtr pending_;  // the last picture at or before the next sample's time
  int64_t next_ = 0;  // the first sample not yet answered
  bool stopped_ = false;

  std::deque<PacketPtr> lookahead_;
  std::set<int64_t> seen_;  // presentation stamps read lately
  int64_t min_seen_ = std::numeric_limits<int64_t>::max();
  int64_t max_dts_ = kNoStamp;
  int64_t last_dts_ = kNoStamp;
  int64_t last_stamp_ = kNoStamp;
  int64_t read_front_ = kNoStamp;  // the furthest stamp read since the last jump
  bool input_end_ = false;
  bool input_error_ = false;

  int64_t jump_checked_for_ = -1;
  bool checking_jump_ = false;
  int64_t jump_key_ = 0;
};

SampleOutcome run_exact(const SampleRequest& request, SampleSource* source,
                        const RecordWriter& write) {
  SampleOutcome outcome;
  if (!source->open_decoder(0, FF_THREAD_FRAME | FF_THREAD_SLICE)) {
    outcome.failed = true;
    return outcome;
  }
  AnswerQueue answers;
  ExactPass pass(request, source, &answers);
  std::thread decoding([&pass] { pass.run(); });

  PictureMaker maker(request.width, request.height, source->rotation(),
                     track_colour_tags(*source->stream()->codecpar));
  std::vector<uint8_t> rgb(maker.picture_bytes());
  ExactAnswer answer;
  while (answers.pop(&answer)) {
    if (!answer.frame || !maker.make(*answer.frame, rgb.data())) {
      outcome.failed = true;
      continue;
    }
    answer.frame.reset();
    if (!write_records(write, rgb.data(), rgb.size(), answer.repeat, &outcome)) {
      answers.stop();
      break;
    }
  }
  decoding.join();
  return outcome;
}

// ---------------------------------------------------------------------------
// Nearby: key frames decoded in parallel.

// Decodes the key frame `index` alone into `frame`. The key packet is
// sent and the decoder drained at once, so no picture after it is decoded;
// a key frame that needs more (fields in two packets) is decoded the usual
// way, up to its own picture.
bool decode_key_frame(SampleSource* source, int64_t index, AVPacket* packet, AVFrame* frame) {
  AVCodecContext* decoder = source->decoder();
  const size_t key = static_cast<size_t>(index);
  if (!source->seek_to_key(key) || source->read_packet(packet) != 0) return false;
  int sent = avcodec_send_packet(decoder, packet);
  av_packet_unref(packet);
  if (sent >= 0 && avcodec_send_packet(decoder, nullptr) >= 0 &&
      avcodec_receive_frame(decoder, frame) == 0) {
    return frame_is_sound(*frame);
  }
  if (!source->seek_to_key(key)) return false;
  const int64_t shown = source->key_frames()[key].pts;
  constexpr int kMaxPackets = 600;
  for (int i = 0; i < kMaxPackets; ++i) {
    int result = avcodec_receive_frame(decoder, frame);
    if (result == 0) {
      // Leading pictures of an open group come out before the key frame.
      if (frame->best_effort_timestamp != AV_NOPTS_VALUE && frame->best_effort_timestamp < shown) {
        av_frame_unref(frame);
        continue;
      }
      return frame_is_sound(*frame);
    }
    if (result != AVERROR(EAGAIN)) return false;
    if (source->read_packet(packet) != 0) {
      avcodec_send_packet(decoder, nullptr);
      continue;
    }
    avcodec_send_packet(decoder, packet);
    av_packet_unref(packet);
  }
  return false;
}

class NearbyRun {
 public:
  NearbyRun(const SampleRequest& request, std::vector<KeyJob> jobs, size_t window)
      : request_(request), jobs_(std::move(jobs)), window_(window) {}

  // Claims key frames in sample order and decodes them until none is left
  // or the run stops. A null `source` fails every job it claims; `track`
  // gives the rotation and colour tags.
  void work(SampleSource* source, const SampleSource* track) {
    PictureMaker maker(request_.width, request_.height, track->rotation(),
                       track_colour_tags(*track->stream()->codecpar));
    FramePtr frame = make_frame();
    PacketPtr packet = make_packet();
    for (;;) {
      size_t job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
          return stop_ || next_claim_ >= jobs_.size() || next_claim_ < next_write_ + window_;
        });
        if (stop_ || next_claim_ >= jobs_.size()) return;
        job = next_claim_++;
      }
      Picture picture;
      if (source != nullptr && frame && packet &&
          decode_key_frame(source, jobs_[job].index, packet.get(), frame.get())) {
        picture.rgb.resize(maker.picture_bytes());
        picture.ok = maker.make(*frame, picture.rgb.data());
      }
      if (frame) av_frame_unref(frame.get());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_[job] = std::move(picture);
      }
      changed_.notify_all();
    }
  }

  // Writes every job's picture for its samples, in order, on the calling
  // thread.
  void write_all_jobs(const RecordWriter& write, SampleOutcome* outcome) {
    for (size_t job = 0; job < jobs_.size(); ++job) {
      Picture picture;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return done_.count(job) != 0; });
        auto found = done_.find(job);
        picture = std::move(found->second);
        done_.erase(found);
        next_write_ = job + 1;
      }
      changed_.notify_all();
      if (!picture.ok) {
        outcome->failed = true;
        continue;
      }
      if (!write_records(write, picture.rgb.data(), picture.rgb.size(), jobs_[job].count,
                         outcome)) {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        changed_.notify_all();
        return;
      }
    }
  }

 private:
  struct Picture {
    bool ok = false;
    std::vector<uint8_t> rgb;
  };

  const SampleRequest& request_;
  const std::vector<KeyJob> jobs_;
  const size_t window_;  // how far workers may run ahead of the writer

  std::mutex mutex_;
  std::condition_variable changed_;
  size_t next_claim_ = 0;             // guarded by mutex_
  size_t next_write_ = 0;             // guarded by mutex_
  std::map<size_t, Picture> done_;    // guarded by mutex_
  bool stop_ = false;                 // guarded by mutex_
};

SampleOutcome run_nearby(const SampleRequest& request, SampleSource* source,
                         std::vector<KeyJob> jobs, const RecordWriter& write) {
  SampleOutcome outcome;
  const int cores = hardware_threads();
  const int workers = static_cast<int>(std::min<size_t>(jobs.size(), cores));
  // A key frame decodes on one decoder's slice threads at best (and only
  // when the stream has slices or wavefronts), so the cores go to several
  // decoders, each on its own key frame, and each may use slice threads.
  const int slice_threads = std::max(1, (cores + workers - 1) / std::max(1, workers));

  // Pictures waiting for the writer: a few per worker, within a memory
  // budget when the pictures are large.
  constexpr size_t kWindowBytes = size_t{256} << 20;
  const size_t picture = static_cast<size_t>(request.width) * request.height * 3;
  const size_t window = std::max<size_t>(
      1, std::min<size_t>(std::max<size_t>(8, 2 * static_cast<size_t>(workers)),
                       kWindowBytes / std::max<size_t>(picture, 1)));
  NearbyRun run(request, std::move(jobs), window);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  // The first worker uses the open source. It claims work even without a
  // decoder, failing each job, so the writer never waits for nothing.
  threads.emplace_back([&run, source, slice_threads] {
    bool decodes = source->open_decoder(slice_threads, FF_THREAD_SLICE, /*huge_pages=*/true);
    run.work(decodes ? source : nullptr, source);
  });
  // The others open the clip themselves, at the same time; one that cannot
  // simply does not take part.
  for (int i = 1; i < workers; ++i) {
    threads.emplace_back([&run, &request, source, slice_threads] {
      std::unique_ptr<SampleSource> opened;
      if (SampleSource::open(request.path, &opened) != OpenStatus::kOk) return;
      opened->share_key_frames(*source);
      if (!opened->open_decoder(slice_threads, FF_THREAD_SLICE, /*huge_pages=*/true)) {
        return;
      }
      run.work(opened.get(), opened.get());
    });
  }
  run.write_all_jobs(write, &outcome);
  for (std::thread& thread : threads) thread.join();
  return outcome;
}

// Whether every picture of the track is a key frame, so that the frame
// shown at each time is one of the key frames.
bool every_frame_is_key(const SampleSource& source) {
  const AVCodecDescriptor* codec = avcodec_descriptor_get(source.stream()->codecpar->codec_id);
  return codec != nullptr && (codec->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
}

}  // namespace

SampleOutcome run_samples(const SampleRequest& request, SampleSource* source,
                          const RecordWriter& write) {
  // A cut file ends the run incomplete even when every sample asked for
  // lies before the cut.
  const bool cut = file_cut_short(*source->format(), source->stream());
  // Finding the key frames may also find where the track starts.
  const std::vector<KeyFrame>& key_frames = source->key_frames();
  // Nearby pictures are key frames; where every picture is one, the frame
  // shown at each time is too, and decodes as one.
  if (!request.exact || every_frame_is_key(*source)) {
    std::vector<int64_t> keys;
    for (const KeyFrame& key : key_frames) keys.push_back(key.pts);
    SampleClock clock{request.fps, source->stream()->time_base, source->origin()};
    // In a file cut short, samples after the last picture it holds have no
    // picture near them: they fail. Key frames its index lists beyond the
    // cut fail as they are decoded.
    int64_t count = request.count;
    if (cut && source->scanned_end() != INT64_MIN && source->scanned_end() < INT64_MAX) {
      count = first_sample_at_or_after(clock, source->scanned_end() + 1, 0, request.count);
    }
    std::vector<KeyJob> jobs = request.exact ? plan_shown_jobs(clock, count, keys)
                                             : plan_key_jobs(clock, count, keys);
    if (!jobs.empty()) {
      SampleOutcome outcome = run_nearby(request, source, std::move(jobs), write);
      if (cut) outcome.failed = true;
      return outcome;
    }
    // No key frame to be found: any frame is near enough, and one pass
    // yields them all.
  }
  SampleOutcome outcome = run_exact(request, source, write);
  if (cut) outcome.failed = true;
  return outcome;
}

}  // namespace sysmedia
