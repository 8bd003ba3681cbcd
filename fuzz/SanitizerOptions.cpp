// Address sanitizer settings of the fuzz targets (ASAN_OPTIONS still
// overrides them). A boot allocates and frees thousands of small records;
// a small quarantine keeps that memory warm instead of touching new pages
// for every execution, and short allocation stacks cost less to record.
// Use-after-free of a recent block is still caught; to see a finding's full
// allocation stack, run it again with ASAN_OPTIONS=malloc_context_size=30.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16:malloc_context_size=4"; }

// The image runner sets aside an emulator engine that aborted (it cannot be
// closed safely); what that engine allocated is the emulator's, not a leak of
// the code under test.
extern "C" const char *__lsan_default_suppressions() { return "leak:libunicorn.so\n"; }
