// A shared object without module_load, for the loader's refusal.
extern "C" __attribute__((visibility("default"))) int not_a_module() { return 1; }
