#include "client/report.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

void fatal_socket_error(const char* label) {
    // The error is taken first: flushing may change it.
    platform::ErrorText text(platform::last_socket_error());
    // Progress lines already printed come before the report in a combined
    // log, and are not held back while a message box waits.
    std::fflush(stdout);
    platform::show_fatal(label, text.c_str());
    text.release();
    std::exit(-1);
}

void print_socket_error(const char* label) {
    platform::ErrorText text(platform::last_socket_error());
    // System texts end their line in their own way, or not at all; every
    // report here ends with exactly one line end.
    std::printf("[%s] %.*s\n", label, platform::line_length(text.c_str()), text.c_str());
    text.release();
}
