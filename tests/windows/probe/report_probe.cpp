// report_probe [MODE] CODE: makes CODE the last socket error and reports it
// as a failed receive, as the client does, so that the wine tests can see
// the reports themselves. MODE:
//   (none)          the console report (print_socket_error)
//   fatal           the fatal report, as the client decides it
//   fatal-line      the fatal report, told not to show a box
//   hidden-station  the fatal report, as the client decides it, from a
//                   window station of the probe's own, which is not visible
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "client/exit_statuses.h"
#include "client/socket_errors.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return 2;
    const char* mode = argc == 3 ? argv[1] : "";
    int code = std::atoi(argv[argc - 1]);
    if (std::strcmp(mode, "hidden-station") == 0) {
        HWINSTA station = CreateWindowStationA("report_probe", 0, WINSTA_ALL_ACCESS, nullptr);
        if (station == nullptr || !SetProcessWindowStation(station)) return 3;
    }
    WSASetLastError(code);
    if (std::strcmp(mode, "") == 0) {
        print_socket_error("recv()");
        return 0;
    }
    // After a fatal report the client's main ends as this does.
    if (std::strcmp(mode, "fatal") == 0 || std::strcmp(mode, "hidden-station") == 0) {
        fatal_socket_error("recv()");
        return FATAL_STATUS;
    }
    if (std::strcmp(mode, "fatal-line") == 0) {
        fatal_socket_error("recv()", false);
        return FATAL_STATUS;
    }
    return 2;
}
