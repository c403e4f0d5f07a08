// Edge coverage for afl-fuzz from g++'s -fsanitize-coverage=trace-pc: g++ calls this at
// every basic block, and AFL++'s own GCC plugin does not load into our compiler. Built
// without coverage itself, or it would call itself.
#include <stdint.h>

extern uint8_t* __afl_area_ptr;
static __thread uintptr_t prev_location;

void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  pc = (pc >> 4) ^ (pc << 8);
  __afl_area_ptr[(pc ^ prev_location) & 65535]++;
  prev_location = pc >> 1;
}

// trace-cmp also reports floating-point comparisons, which AFL++'s runtime does not take.
void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
