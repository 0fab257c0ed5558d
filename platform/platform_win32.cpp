// The platform layer on Windows: Windows Sockets 2, the system's error
// texts and message box, the console, and the run-time library.
#include "platform/platform.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <io.h>
#include <windows.h>

#include <cstring>

namespace platform {

bool socket_library_start() {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
}

void socket_library_stop() { WSACleanup(); }

Socket udp_socket() { return socket(AF_INET, SOCK_DGRAM, 0); }

bool connect_ipv4(Socket sock, const char* ip, uint16_t port) {
    sockaddr_in serveraddr;
    std::memset(&serveraddr, 0, sizeof serveraddr);
    serveraddr.sin_family = AF_INET;
    serveraddr.sin_port = htons(port);
    serveraddr.sin_addr.s_addr = inet_addr(ip);
    return connect(sock, reinterpret_cast<sockaddr*>(&serveraddr), sizeof serveraddr) !=
           SOCKET_ERROR;
}

bool set_receive_timeout(Socket sock, int ms) {
    DWORD value = static_cast<DWORD>(ms);
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
                      sizeof value) != SOCKET_ERROR;
}

int send_datagram(Socket sock, const void* buf, int len) {
    deliver_output();
    int sent = send(sock, static_cast<const char*>(buf), len, 0);
    return sent == SOCKET_ERROR ? SOCK_FAILED : sent;
}

// Windows Sockets fails a datagram longer than the buffer with WSAEMSGSIZE
// by itself.
int receive_datagram(Socket sock, void* buf, int cap) {
    int got = recv(sock, static_cast<char*>(buf), cap, 0);
    return got == SOCKET_ERROR ? SOCK_FAILED : got;
}

// select() waits for the datagram: older Windows Sockets round a receive
// time-out under 500 ms up to 500 ms, which would make every short wait
// that long. select() itself keeps to the system timer's tick (about
// 15.6 ms), which the client's shortest wait allows for.
int receive_datagram_until(Socket sock, void* buf, int cap, TimeStamp deadline, bool) {
    for (;;) {
        int64_t left = elapsed_ms(now(), deadline);
        if (left < 0) left = 0;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(sock, &readable);
        timeval tv;
        tv.tv_sec = static_cast<long>(left / 1000);
        tv.tv_usec = static_cast<long>((left % 1000) * 1000);
        int ready = select(0, &readable, nullptr, nullptr, &tv);
        if (ready == SOCKET_ERROR) return SOCK_FAILED;
        if (ready > 0) return receive_datagram(sock, buf, cap);
        // select() may end a little early; only a look at or after the
        // deadline that finds nothing is the time-out.
        if (left == 0) {
            WSASetLastError(WSAETIMEDOUT);
            return SOCK_FAILED;
        }
    }
}

void close_socket(Socket sock) { closesocket(sock); }

int last_socket_error() { return WSAGetLastError(); }
bool is_timeout(int code) { return code == WSAETIMEDOUT; }
// Windows reports a refused UDP datagram as a reset connection; wine passes
// on the host's "connection refused".
bool is_refused(int code) { return code == WSAECONNRESET || code == WSAECONNREFUSED; }
bool is_too_long(int code) { return code == WSAEMSGSIZE; }

ErrorText::ErrorText(int code) : text_(own_) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                             static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<LPSTR>(&system_), 0, nullptr);
    if (n != 0 && system_ != nullptr) {
        text_ = system_;
    } else {
        system_ = nullptr;
        wsprintfA(own_, "Windows Sockets error %d", code);
    }
}

void ErrorText::release() {
    if (system_ != nullptr) {
        LocalFree(system_);
        system_ = nullptr;
        own_[0] = '\0';
        text_ = own_;
    }
}

namespace {

// The code page of the program's own texts (-fexec-charset).
constexpr UINT OWN_CODE_PAGE = 949;

// The console that `stream` writes to, or null when it is redirected.
HANDLE console_of(FILE* stream) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return nullptr;
    return h;
}

}  // namespace

void write_text(FILE* stream, const char* text, int len, Text source) {
    HANDLE console = console_of(stream);
    if (console == nullptr || !IsValidCodePage(OWN_CODE_PAGE)) {
        std::fwrite(text, 1, static_cast<size_t>(len), stream);
        note_buffered(stream);
        return;
    }
    // Whatever the run-time library holds for the stream goes first.
    std::fflush(stream);
    UINT page = source == Text::own ? OWN_CODE_PAGE : CP_ACP;
    // A byte makes at most one UTF-16 unit, so a piece of this many bytes
    // always fits; pieces end between characters, never inside a double-
    // byte one.
    constexpr int PIECE = 512;
    wchar_t wide[PIECE];
    int at = 0;
    while (at < len) {
        int end = at;
        while (end < len) {
            int step =
                IsDBCSLeadByteEx(page, static_cast<BYTE>(text[end])) && end + 1 < len ? 2 : 1;
            if (end + step - at > PIECE) break;
            end += step;
        }
        int n = MultiByteToWideChar(page, 0, text + at, end - at, wide, PIECE);
        DWORD written;
        if (n > 0) WriteConsoleW(console, wide, static_cast<DWORD>(n), &written, nullptr);
        at = end;
    }
}

bool message_box_visible() {
    HWINSTA station = GetProcessWindowStation();
    USEROBJECTFLAGS flags;
    DWORD needed = 0;
    // A station that cannot be asked gets the line: a box nobody sees never
    // ends the run.
    if (station == nullptr ||
        !GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed))
        return false;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

void show_message_box(const char* title, const char* text) {
    MessageBoxA(nullptr, text, title, MB_ICONERROR | MB_OK);
}

void copy_name(char* field, int cap, const char* name) {
    // Copies at most cap - 1 characters and always ends the field.
    lstrcpynA(field, name, cap);
}

int64_t measure_file(FILE* fp) {
    struct _stati64 st;
    if (_fstati64(_fileno(fp), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return -1;
    if (_fseeki64(fp, 0, SEEK_END) != 0) return -1;
    int64_t size = _ftelli64(fp);
    rewind(fp);
    return size;
}

int64_t now_us() {
    LARGE_INTEGER freq, count;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&count);
    // Split, so that a counter of many days does not overflow the product.
    int64_t whole = count.QuadPart / freq.QuadPart;
    int64_t part = count.QuadPart % freq.QuadPart;
    return whole * 1000000 + part * 1000000 / freq.QuadPart;
}

TimeStamp now() { return stamp_at_us(now_us()); }

}  // namespace platform
