// ThreadSanitizer settings built into tavro-lumagrab and its tests when they
// are compiled with -fsanitize=thread; empty otherwise.
//
// FFmpeg's libraries are not instrumented, and its reference counts and its
// frame-threading hand-overs are atomics that ThreadSanitizer cannot see: a
// picture's buffers allocated and written on one of the decoder's threads
// and freed on another (the main thread inside the decoder, or the writing
// thread dropping its reference) look like races although those atomics order
// them. Reports with FFmpeg's own code on a stack are therefore suppressed;
// what ThreadSanitizer can check is our code, the frame ring's state and
// the hand-over of each slot between the two threads, and that stays checked.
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
         "race:libavutil.so\n";
}
#endif
