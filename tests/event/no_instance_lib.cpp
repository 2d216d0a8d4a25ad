// A loadable library that lacks the queue's instance function.
extern "C" __attribute__((visibility("default"))) int QvTestNothingHere() { return 0; }
