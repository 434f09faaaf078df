#pragma once
// A long call asks its caller, every few milliseconds of work, whether to go
// on. The module sets a hook that runs pending signal handlers and throws when
// one of them raised; the core then unwinds with that exception, everything it
// holds released by destructors. Without a hook (the native tools) nothing is
// asked.
//
// The hook and the interpreter lock. The hook runs Python signal handlers, so
// it needs the interpreter lock, but the core calls it on whatever thread runs
// the pass, in whatever state the binding left that thread's lock. Each module
// library links its own copy of the core, and so holds its own hook, which
// must suit every binding of that module:
// - _orvenna holds the lock through every call (none of its functions releases
//   it); its hook runs the handlers with the lock it already holds.
// - orvenna._native may release the lock around a pass (its leave-one-out pass
//   does, so that a Dask worker's other threads, or other passes, run
//   meanwhile); its hook takes the lock for the check and gives it back
//   before returning or throwing, which is right whether the binding kept
//   the lock or not (taking a lock the thread holds is a no-op).
// A binding that releases the lock must hand the core nothing that Python
// may move or free meanwhile (the arguments it holds stay alive), and the core
// itself never touches Python.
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
