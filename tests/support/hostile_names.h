// File names a sender may put in a record to escape, confuse or spoil the
// receiver's storage folder or its log. Every level tests the same list:
// the name check alone, the service, the running receiver.
#ifndef TESTS_SUPPORT_HOSTILE_NAMES_H
#define TESTS_SUPPORT_HOSTILE_NAMES_H

#include <string>
#include <vector>

#include "protocol/messages.h"

namespace support {

// Why a name is refused.
enum class NameFault { empty, dots, separator, control, reserved, unterminated };

struct HostileName {
    const char* note;
    std::string name;  // written into a zeroed field, cut at NAME_SIZE bytes
    NameFault fault;
};

inline const std::vector<HostileName>& hostile_names() {
    static const std::vector<HostileName> names = {
        {"empty", "", NameFault::empty},
        {"dot", ".", NameFault::dots},
        {"dot dot", "..", NameFault::dots},
        {"parent traversal", "../x", NameFault::separator},
        {"deep parent traversal", "../../../../../../../../etc/x", NameFault::separator},
        {"absolute path", "/tmp/x", NameFault::separator},
        {"sub folder", "a/b", NameFault::separator},
        {"trailing slash", "a/", NameFault::separator},
        {"backslash", "a\\b", NameFault::separator},
        {"windows traversal", "..\\x", NameFault::separator},
        {"newline", "a\nb", NameFault::control},
        {"escape sequence", "\x1b[31mred", NameFault::control},
        {"tab", "a\tb", NameFault::control},
        {"control byte", "x\x01y", NameFault::control},
        {"delete", "a\x7f", NameFault::control},
        {"the partial folder", ".partial", NameFault::reserved},
        {"no NUL in the field", std::string(NAME_SIZE, 'A'), NameFault::unterminated},
    };
    return names;
}

}  // namespace support

#endif  // TESTS_SUPPORT_HOSTILE_NAMES_H
