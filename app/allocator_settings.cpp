// app/allocator_settings.cpp
//
// jemalloc's settings, linked into both programs when they allocate through
// jemalloc, which reads them at start-up.
//
// Huge pages where the system lends them on request: a large run touches
// hundreds of MiB of new memory, and a page fault for every 4 KiB of it cost
// a tenth of its processor time (10,000 CFDI: 1.2 s instead of 1.4 s;
// 100,000: 10.9 s instead of 11.9 s, for about 10% more peak memory).
// jemalloc's own bookkeeping stays on small pages: on huge ones every start
// of a program cost 10 ms more, for nothing a run could measure.
//
// One arena for every thread: records are made on the reading threads,
// packed on another and their tables unpacked and written on others again,
// so memory freed by one thread is soon wanted by another. With an arena per
// thread each took fresh pages instead (10,000 CFDI: 1.03 s instead of 1.15
// to 1.29 s, and lower peaks). Each thread's own cache still serves most
// requests without the arena's lock.
extern "C" {
// The name and form are jemalloc's.
extern const char* const malloc_conf;
const char* const malloc_conf = "thp:always,narenas:1";
}
