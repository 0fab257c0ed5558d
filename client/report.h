// Reports of the last socket error, labelled with the call that failed.
#ifndef CLIENT_REPORT_H
#define CLIENT_REPORT_H

// Shows "[label] system text" as a fatal error (a message box on Windows)
// and ends the process with status -1, closing nothing first.
[[noreturn]] void fatal_socket_error(const char* label);

// Writes "[label] system text" and a line end to standard output; the caller
// decides what follows.
void print_socket_error(const char* label);

#endif  // CLIENT_REPORT_H
