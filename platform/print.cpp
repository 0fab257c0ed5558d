// Formatting in front of each system's write_text.
#include "platform/platform.h"

#include <cstdarg>

namespace platform {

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
