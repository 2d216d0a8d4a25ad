// Loaded by xpf_module_test.
extern "C" __attribute__((visibility("default"))) int XpfTestAnswer() { return 42; }
