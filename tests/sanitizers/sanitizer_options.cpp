// The sanitizers' settings live in the test programs themselves, so a test run by hand, by ctest or as
// the child of another test reports the same way.

extern "C" {

const char* __asan_default_options() { return "detect_leaks=1"; }

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

const char* __lsan_default_options() {
    return "suppressions=" ZOLVIK_SOURCE_DIR "/tests/sanitizers/lsan.supp:print_suppressions=0";
}

}  // extern "C"
