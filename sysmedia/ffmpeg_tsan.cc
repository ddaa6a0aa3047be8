// ThreadSanitizer settings built into the FFmpeg tools and their tests when
// they are compiled with -fsanitize=thread; empty otherwise.
//
// FFmpeg's libraries and the decoders it wraps (dav1d for AV1) are not
// instrumented, and their reference counts and hand-overs between their own
// threads are atomics that ThreadSanitizer cannot see: a picture's buffers
// allocated and written on one decoder thread and read or freed on another
// look like races although those atomics order them. Reports with one of
// those libraries on a stack are therefore suppressed; our own shared state
// (the frame ring, the sampler's workers and their hand-overs) never runs
// through their code, so it stays checked.
#if defined(__SANITIZE_THREAD__)
#define SYSMEDIA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SYSMEDIA_TSAN 1
#endif
#endif

#ifdef SYSMEDIA_TSAN
extern "C" const char* __tsan_default_suppressions() {
  return "race:libavcodec.so\n"
         "race:libavutil.so\n"
         "race:libavformat.so\n"
         "race:libswscale.so\n"
         "race:libavfilter.so\n"
         "race:libzimg.so\n"
         "race:libdav1d.so\n";
}
#endif
