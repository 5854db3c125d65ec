// The sanitizers' settings live in the test programs themselves, so a test run by hand, by ctest or as
// the child of another test reports the same way.

extern "C" {

// GTK, WebKit, Xlib and fontconfig are built without frame pointers: the fast unwinder loses, at their
// first frame, both the library's own set-up that a leak suppression names and the program's frames
// above it. A program that loads them unwinds each allocation in full, so a suppression matches only
// the set-up it names and an object the program made and lost is still reported.
#ifdef ZOLVIK_FULL_ALLOCATION_STACKS
const char* __asan_default_options() { return "detect_leaks=1:fast_unwind_on_malloc=0"; }
#else
const char* __asan_default_options() { return "detect_leaks=1"; }
#endif

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// The suppressions that matched are listed at exit, so the run's log shows what they hid.
const char* __lsan_default_options() {
    return "suppressions=" ZOLVIK_SOURCE_DIR "/tests/sanitizers/lsan.supp:print_suppressions=1";
}

}  // extern "C"
