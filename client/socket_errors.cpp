#include "client/socket_errors.h"

#include <cstdio>

#include "platform/platform.h"

namespace {

// "[label] text" and one line end: system texts end their line in their own
// way, or not at all.
void write_report(FILE* stream, const char* label, const char* text) {
    platform::print(stream, "[%s] ", label);
    platform::write_text(stream, text, platform::line_length(text), platform::Text::system);
    platform::print(stream, "\n");
}

// Reports socket error `code` as fatal, in a box or as a line.
void report_fatal(const char* label, int code, bool boxed) {
    platform::ErrorText text(code);
    // Progress lines already printed come before the report in a combined
    // log, and are not held back while a message box waits.
    std::fflush(stdout);
    if (boxed) {
        platform::show_message_box(label, text.c_str());
    } else {
        write_report(stderr, label, text.c_str());
    }
    text.release();
}

}  // namespace

void fatal_socket_error(const char* label) {
    // The error is taken first: asking for the window station may change it.
    int code = platform::last_socket_error();
    report_fatal(label, code, platform::message_box_visible());
}

void fatal_socket_error(const char* label, bool boxed) {
    report_fatal(label, platform::last_socket_error(), boxed);
}

void print_socket_error(const char* label) {
    platform::ErrorText text(platform::last_socket_error());
    write_report(stdout, label, text.c_str());
    text.release();
}
