#include "kernel/interrupt.hpp"

namespace orvenna {

namespace {

// A few milliseconds of work at most: a kernel term costs from a few to a few
// tens of nanoseconds.
constexpr std::uint64_t kTermsPerCheck = std::uint64_t{1} << 17;

InterruptHook interrupt_hook = nullptr;
thread_local std::uint64_t terms_since_check = 0;

}  // namespace

void set_interrupt_hook(InterruptHook hook) { interrupt_hook = hook; }

void count_work(std::uint64_t terms) {
    terms_since_check += terms;
    if (terms_since_check < kTermsPerCheck) return;
    terms_since_check = 0;
    if (interrupt_hook != nullptr) interrupt_hook();
}

}  // namespace orvenna
