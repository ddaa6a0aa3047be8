/* A library that loads like the SDK's but exports none of its entry points. */
int tavro_braw_test_not_an_sdk(void) { return 0; }
