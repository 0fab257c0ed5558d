// Reports of the last socket error, labelled with the call that failed.
#ifndef CLIENT_SOCKET_ERRORS_H
#define CLIENT_SOCKET_ERRORS_H

// Shows "[label] system text" as a fatal error: in a message box where one
// can be seen (Windows, a visible window station), else as one line on
// standard error. Returns once the box is dismissed; the caller then ends
// the program, closing nothing first (main returns FATAL_STATUS, or the
// status its scheme gives that failure: client/exit_statuses.h).
void fatal_socket_error(const char* label);

// As fatal_socket_error, with the choice between the box (`boxed`) and the
// line made by the caller.
void fatal_socket_error(const char* label, bool boxed);

// Writes "[label] system text" and a line end to standard output; the caller
// decides what follows.
void print_socket_error(const char* label);

#endif  // CLIENT_SOCKET_ERRORS_H
