// A library for the loader tests: one exported function.
extern "C" __attribute__((visibility("default"))) int QvProbeValue() { return 42; }
