// report_probe CODE: makes CODE the last socket error and reports it as a
// failed receive, as the client does, so that the wine tests can see the
// console report of a system text that ends with its own line end, and of a
// code that has no text at all.
#include <winsock2.h>

#include <cstdlib>

#include "client/report.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    WSASetLastError(std::atoi(argv[1]));
    print_socket_error("recv()");
    return 0;
}
