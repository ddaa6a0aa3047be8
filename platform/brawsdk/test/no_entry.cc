// A shared library with none of the SDK's entry points, for the dispatch layer's
// "will not load" path.
extern "C" __attribute__((visibility("default"))) int brawsdk_test_not_an_sdk(void) { return 0; }
