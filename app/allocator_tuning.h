// app/allocator_tuning.h
//
// Allocator settings for runs over thousands of files, applied by the front
// ends before anything else.
#pragma once

namespace dovrel {

//! The settings of the C library's allocator that this program runs with:
//! heaps backed by huge pages where the system offers them on request, grown
//! 32 MiB at a time and never shrunk during a run (see release_free_memory).
//! A run gathers hundreds of megabytes of cells on several threads; with the
//! default settings much of its reading time goes to faulting that memory in
//! 4 KiB at a time and to growing each thread's heap 128 KiB at a time.
extern const char* const allocator_tunables;

//! The allocator reads its settings only when a program starts, so a front
//! end calls this first thing in main: when the environment does not name
//! allocator settings yet (GLIBC_TUNABLES unset: a user's own choice is kept),
//! it sets them and starts the program again in place, with the same
//! arguments; the restarted program removes them from its environment so
//! that the programs it starts do not inherit them. Returns normally when nothing was to be done or the restart was
//! not possible (the program then runs with the defaults). DOVREL_ALLOCATOR=0
//! in the environment turns this off.
void apply_allocator_tuning(char** argv);

//! Hands memory freed by a finished run back to the system (heaps are never
//! shrunk while a run is going on).
void release_free_memory();

}  // namespace dovrel
