#include "client/report.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

void fatal_socket_error(const char* label) {
    platform::ErrorText text(platform::last_socket_error());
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
