#pragma once
// A long call asks its caller, every few milliseconds of work, whether to go
// on. The module sets a hook that runs pending signal handlers and throws when
// one of them raised; the core then unwinds with that exception, everything it
// holds released by destructors. Without a hook (the native tools) nothing is
// asked.
#include <cstdint>

namespace orvenna {

using InterruptHook = void (*)();

void set_interrupt_hook(InterruptHook hook);

// Records work done, in kernel terms (one observation summed at one point; the
// window searches for a point count as one), and calls the hook once enough
// has accumulated since it last ran. Not inline: the lane passes call it from
// code built for wider instruction sets.
void count_work(std::uint64_t terms);

}  // namespace orvenna
