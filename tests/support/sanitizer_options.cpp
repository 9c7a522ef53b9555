// Linked into every program of a sanitizer build (VELMORA_SANITIZE), so that the
// programs the tests start (velmora, the stand-in Discord, the page server), which get
// an environment of the test's making, check and report exactly as the tests do.
// Options in ASAN_OPTIONS, TSAN_OPTIONS, UBSAN_OPTIONS or LSAN_OPTIONS still override
// these. Every report goes to a file of its own, VELMORA_SANITIZER_LOG.<pid>, which
// scripts/test prints and counts as a failure, whichever process it came from. The
// suppressions are tsan.supp and lsan.supp beside this file, built in.

#include "suppressions.hpp"

#ifndef VELMORA_SANITIZER_LOG
#error "VELMORA_SANITIZER_LOG is set by the build"
#endif

#define VELMORA_LOG "log_path=" VELMORA_SANITIZER_LOG

extern "C" {

// What the build names to the linker, so that it takes this file out of its archive.
int velmora_sanitizer_options = 1;

const char* __asan_default_options() { return VELMORA_LOG ":detect_leaks=1:abort_on_error=1:strict_string_checks=1"; }

const char* __lsan_default_options() { return "print_suppressions=0"; }

const char* __lsan_default_suppressions() { return kLsanSuppressions; }

const char* __ubsan_default_options() { return VELMORA_LOG ":halt_on_error=1:print_stacktrace=1"; }

const char* __tsan_default_options() { return VELMORA_LOG ":halt_on_error=1:second_deadlock_stack=1"; }

const char* __tsan_default_suppressions() { return kTsanSuppressions; }

}  // extern "C"
