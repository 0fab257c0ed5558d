// Formatting in front of each system's write_text, and what it leaves in
// the run-time library's buffer.
#include "platform/platform.h"

#include <cstdarg>

namespace platform {

namespace {

// Whether standard output holds lines that the system has not been given.
// The run-time library's buffer is the process's own, as this flag is.
bool held = false;

}  // namespace

void note_buffered(FILE* stream) {
    if (stream == stdout) held = true;
}

void deliver_output() {
    if (!held) return;
    held = false;
    std::fflush(stdout);
}

void print(FILE* stream, const char* format, ...) {
    char line[PRINT_MAX];
    va_list args;
    va_start(args, format);
    int len = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (len < 0) return;
    write_text(stream, line, len < PRINT_MAX ? len : PRINT_MAX - 1);
}

}  // namespace platform
