// uploader: sends its file (test.avi) to its receiver (127.0.0.1:9000 unless
// the build was configured for another, client_site.h) over UDP, resuming
// where an earlier, broken-off upload of the same file stopped.
//
// main owns everything of the upload; the chunk loop and the reports work on
// that state. Exit status, as the build's scheme has it (client/
// exit_statuses.h): usually 0 after a completed or cancelled upload; 1 when
// the request cannot be sent or answered, the receiver refuses it, or the
// receiver already holds the whole file; -1 when the socket library cannot
// start, the socket cannot be created or connected, the file cannot be
// opened or measured, or a receive of the data phase fails other than by
// time-out. A site build with distinct statuses tells a cancelled upload
// (2), an unanswered or refused connection (3) and a refused upload (4)
// apart from the others.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "client/exit_statuses.h"
#include "client/socket_errors.h"
#include "client_site.h"
#include "client/settings.h"
#include "client/upload_state.h"
#include "client/transfer.h"
#include "platform/platform.h"
#include "protocol/messages.h"

// Sizes and offsets travel as signed 32-bit values.
constexpr int64_t MAX_FILE_SIZE = INT32_MAX;

static_assert(sizeof DEFAULT_IP <= IP_SIZE, "the receiver's address must fit its setting");
static_assert(sizeof DEFAULT_FILENAME <= FILENAME_SIZE, "the file name must fit its setting");

constexpr ExitStatuses STATUSES = DISTINCT_STATUSES ? DISTINCT_EXIT_STATUSES : USUAL_EXIT_STATUSES;

int main() {
    char ip[IP_SIZE];
    int port;
    char filename[FILENAME_SIZE];
    std::snprintf(ip, sizeof ip, "%s", DEFAULT_IP);
    port = DEFAULT_PORT;
    std::snprintf(filename, sizeof filename, "%s", DEFAULT_FILENAME);

    if (!platform::socket_library_start()) return FATAL_STATUS;

    UploadState s{};
    s.statuses = STATUSES;
    s.rto = Rto(TIMINGS.rto);
    s.requestWaitMs = TIMINGS.requestWaitMs;
    s.sock = platform::udp_socket();
    if (s.sock == platform::INVALID_SOCK) {
        fatal_socket_error("socket()");
        return FATAL_STATUS;
    }
    // Without a receive time-out a lost reply to the request would stall the
    // program for ever.
    if (!platform::set_receive_timeout(s.sock, s.requestWaitMs)) {
        fatal_socket_error("setsockopt()");
        return FATAL_STATUS;
    }
    if (!platform::connect_ipv4(s.sock, ip, static_cast<uint16_t>(port))) {
        fatal_socket_error("connect()");
        return FATAL_STATUS;
    }

    s.fp = std::fopen(filename, "rb");
    if (s.fp == nullptr) {
        // As perror writes it, through the one output of every line.
        const char* why = std::strerror(errno);
        platform::print(stderr, "오류: ");
        platform::write_text(stderr, why, platform::line_length(why), platform::Text::system);
        platform::print(stderr, "\n");
        return FATAL_STATUS;
    }
    int64_t size = platform::measure_file(s.fp);
    if (size < 0) {
        platform::print(stdout, "[오류] 파일 크기를 알 수 없습니다.\n");
        return FATAL_STATUS;
    }
    if (size > MAX_FILE_SIZE) {
        platform::print(stdout, "[오류] 2GB 이상인 파일은 보낼 수 없습니다: %lld 바이트\n",
                        static_cast<long long>(size));
        return FATAL_STATUS;
    }
    s.localSize = static_cast<int32_t>(size);

    // totalAcked, percent and lastPercent are 0 and resumed is clear from the
    // state's initialisation; so is every byte of msgData.
    platform::copy_name(s.msgData.fileName, NAME_SIZE, filename);
    s.msgData.fileSize = s.localSize;
    s.msgData.offset = 0;

    int64_t sent_us = platform::now_us();
    if (platform::send_datagram(s.sock, &s.msgData, sizeof s.msgData) == platform::SOCK_FAILED) {
        print_socket_error("send()");
        return STATUSES.requestUnanswered;
    }
    int got = platform::receive_datagram(s.sock, &s.msgAck, sizeof s.msgAck);
    if (got == platform::SOCK_FAILED) {
        // Taken before the report, which may change it.
        int code = platform::last_socket_error();
        print_socket_error("recv()");
        // A datagram too long for a reply was an answer, if not one the
        // client can use.
        return platform::is_too_long(code) ? STATUSES.uploadRefused : STATUSES.requestUnanswered;
    }
    // The request's round trip is the first measure of the link.
    s.rto.answered_us(platform::now_us() - sent_us, 1);
    // Only a whole reply carries a resume position.
    if (got != ACK_MESSAGE_SIZE) {
        platform::print(stdout, "[오류] 서버의 응답이 올바르지 않습니다: %d 바이트\n", got);
        return STATUSES.uploadRefused;
    }
    // A negative position is how a receiver refuses an upload.
    if (s.msgAck.offset < 0) {
        platform::print(stdout, "[오류] 서버가 전송을 거부했습니다: Offset = %d\n",
                        s.msgAck.offset);
        return STATUSES.uploadRefused;
    }
    s.msgData.offset = s.msgAck.offset;
    s.resumeOffset = s.msgAck.offset;

    if (s.localSize == s.resumeOffset) {
        platform::print(stdout, "이미 서버에 같은 파일이 모두 올라가 있습니다.\n\n");
        return STATUSES.alreadyHeld;
    }

    std::fseek(s.fp, s.resumeOffset, SEEK_SET);
    if (s.resumeOffset != 0) s.resumed = true;
    s.totalAcked += s.resumeOffset;

    s.start = platform::now();

    LoopEnd end = run_chunk_loop(s);
    if (!ended_by_failure(end)) {
        report_end(s, end);
        close_upload(s);
    }
    return exit_status(s.statuses, end);
}
