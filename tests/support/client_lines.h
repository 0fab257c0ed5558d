// The client's lines as it prints them on Linux (UTF-8, "\n"), so that
// every test matches the same bytes; the Windows tests convert them to the
// console's code page.
#ifndef TESTS_SUPPORT_CLIENT_LINES_H
#define TESTS_SUPPORT_CLIENT_LINES_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace support {
namespace lines {

inline const char ALREADY_HELD[] = "이미 서버에 같은 파일이 모두 올라가 있습니다.\n\n";
inline const char REJECTED[] = "[오류] 잘못된 Ack를 받았습니다.\n";
inline const char CANCELLED[] = "[오류] 전송을 취소합니다.\n";
inline const char UNMEASURABLE[] = "[오류] 파일 크기를 알 수 없습니다.\n";
// The run-time library's report of a file that cannot be opened starts so.
inline const char OPEN_FAILED_PREFIX[] = "오류: ";
// The elapsed-time line, and its pattern with the seconds in the first group.
inline const char ELAPSED_PREFIX[] = "전송 소요 시간: ";
inline const char ELAPSED_PATTERN[] = "전송 소요 시간: ([0-9]+\\.[0-9]{2}) seconds\\.\n";
// How the progress and completion lines start, before their figures.
inline const char RATE_PREFIX[] = "現전송률 = ";
inline const char ACK_PREFIX[] = "-> Ack 수신: Offset = ";
inline const char DONE_PREFIX[] = "-> 파일 전송 완료: ";
// How a failed receive's report starts, before the system's text.
inline const char RECV_FAILED_PREFIX[] = "[recv()] ";
// Linux's texts for the socket errors the tests provoke.
inline const char TIMED_OUT[] = "[recv()] Connection timed out\n";
inline const char REFUSED[] = "[recv()] Connection refused\n";
inline const char TOO_LONG[] = "[recv()] Message too long\n";
inline const char SEND_NOT_PERMITTED[] = "[send()] Operation not permitted\n";
inline const char CONNECT_UNREACHABLE[] = "[connect()] Network is unreachable\n";

inline std::string bad_reply(int bytes) {
    return "[오류] 서버의 응답이 올바르지 않습니다: " + std::to_string(bytes) + " 바이트\n";
}
inline std::string refused(int32_t offset) {
    return "[오류] 서버가 전송을 거부했습니다: Offset = " + std::to_string(offset) + "\n";
}
inline std::string too_large(long long size) {
    return "[오류] 2GB 이상인 파일은 보낼 수 없습니다: " + std::to_string(size) + " 바이트\n";
}
inline std::string rate(int percent) {
    char line[64];
    std::snprintf(line, sizeof line, "%3d%%\n", percent);
    return RATE_PREFIX + std::string(line);
}
inline std::string ack(int32_t offset, int percent) {
    return ACK_PREFIX + std::to_string(offset) + " : " + rate(percent);
}
inline std::string done(int32_t size) { return DONE_PREFIX + std::to_string(size) + " 바이트\n"; }

// How many times `line` stands in `out`.
inline int count(const std::string& out, const std::string& line) {
    int n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + line.size()))
        ++n;
    return n;
}

// The progress lines of an upload of `size` bytes from `resume` once the
// receiver has acknowledged the chunks up to `until`: whole-KiB percentages
// (bytes below 1 KiB), and the catch-up lines between two acks only on a
// fresh upload.
inline std::string progress_until(int32_t size, int32_t resume, int32_t until) {
    std::string out;
    int32_t held = resume, last = 0;
    while (held < until) {
        held += size - held < 4096 ? size - held : 4096;
        int32_t p = size < 1024 ? held * 100 / size : (held / 1024) * 100 / (size / 1024);
        if (p > last) {
            for (int32_t q = last + 1; resume == 0 && q < p; ++q) out += rate(q);
            out += ack(held, p);
        }
        last = p;
    }
    return out;
}

// The same for a clean upload, up to the completion line.
inline std::string progress(int32_t size, int32_t resume) {
    return progress_until(size, resume, size) + done(size);
}

}  // namespace lines
}  // namespace support

#endif  // TESTS_SUPPORT_CLIENT_LINES_H
