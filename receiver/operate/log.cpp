/*
 * Turns messages into log lines and writes them to the systemd journal, with upload details as
 * separate fields, or as text to a descriptor. UploadLine builds the text and the fields side by
 * side. Refusals and events tied to a peer pass through admit, which folds repeats of one cause
 * into a count and charges the machine's budget of lines; what was held back is reported when a
 * window ends, a slot is reused or the log is destroyed. One mutex guards the tables and the
 * output: the entry points take it, and the helpers beneath them expect it to be held.
 */
#include "receiver/operate/log.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/uio.h>
// The file and line of the library call would name the same place in every
// entry.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace receiver {

// A name that fills all NAME_SIZE bytes has no terminator, hence strnlen.
std::string escape_name(const char (&name)[NAME_SIZE]) {
    return escape_text(name, strnlen(name, NAME_SIZE));
}

// Returns the text in quotes, in printable ASCII only, so that a newline inside a name cannot
// start a new log line: byte 0x0a becomes the four characters \x0a, and a quote or backslash gets
// a backslash before it.
std::string escape_text(const char* text, size_t len) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < len; ++i) {
        // Unsigned, because a negative char would fail the range test and then index hex out of
        // bounds.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    out += '"';
    return out;
}

// JOURNAL_STREAM holds the device and inode of the stream systemd connected. Comparing them with
// the descriptor itself matters because the variable stays set when output is redirected
// elsewhere.
bool is_journal_stream(int fd) {
    const char* v = std::getenv("JOURNAL_STREAM");
    if (v == nullptr) return false;
    unsigned long long dev = 0, ino = 0;
    char tail = 0;
    // The extra %c catches trailing characters: "8:123" converts two items and passes, "8:123x"
    // converts three and is rejected.
    if (std::sscanf(v, "%llu:%llu%c", &dev, &ino, &tail) != 2) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

namespace {

// Where the neighbourhood of an address and key begins. Keys are pointers to
// static strings, so equal causes share a pointer.
size_t home(uint32_t addr, const void* key) {
    uint64_t x = (static_cast<uint64_t>(addr) << 32) ^ reinterpret_cast<uintptr_t>(key);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb3f99e4a1ff7ULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
}

// Dotted text of an address in network byte order, empty if the conversion fails. The text lives
// inside the object, which must outlast its use as a %s argument.
struct AddrText {
    explicit AddrText(uint32_t addr) {
        in_addr a{};
        a.s_addr = addr;
        if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) text[0] = 0;
    }
    char text[INET_ADDRSTRLEN];
};

}  // namespace

UploadLine& UploadLine::peer(const sockaddr_in& p) {
    const std::string shown = net::format_peer(p);
    text_ += ' ';
    text_ += shown;
    // Only the first peer named sets the host field, though each one is added to the text. Cutting
    // at the last colon leaves the port out of the field.
    if (!peer_named_) fields_.host = shown.substr(0, shown.rfind(':'));
    peer_named_ = true;
    return *this;
}

UploadLine& UploadLine::upload(const char (&name)[NAME_SIZE], int32_t size) {
    const std::string shown = escape_name(name);
    text_ += ' ';
    text_ += shown;
    text_ += " size ";
    text_ += std::to_string(size);
    // The field takes the escaped name without its surrounding quotes. A negative size still shows
    // in the text but leaves the size field empty, which also keeps place from setting an offset.
    fields_.name = shown.substr(1, shown.size() - 2);
    fields_.size = size >= 0 ? std::to_string(size) : "";
    return *this;
}

// Adds the quoted path to the text and reads the fields from its folders: ".partial/a/120/b" gives
// host a, size 120 and name b, while ".partial/120/b" gives no host. A path of another shape adds
// text only.
UploadLine& UploadLine::partial(const std::string& path) {
    const std::string shown = escape_text(path.data(), path.size());
    text_ += ' ';
    text_ += shown;
    // Escaping leaves the slashes as they are, so the parts are the
    // escaped names of the folders and the file.
    const std::string escaped = shown.substr(1, shown.size() - 2);
    static const char top[] = ".partial/";
    if (escaped.compare(0, sizeof top - 1, top) != 0) return *this;
    std::vector<std::string> parts;
    for (size_t from = sizeof top - 1;;) {
        size_t slash = escaped.find('/', from);
        // For the last part slash is npos, and the huge count that results makes substr run to the
        // end.
        parts.push_back(escaped.substr(from, slash - from));
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    if (parts.size() < 2 || parts.size() > 3) return *this;
    fields_.name = parts.back();
    fields_.size = parts[parts.size() - 2];
    // A host taken from a named peer wins over the folder's name.
    if (parts.size() == 3 && !peer_named_) fields_.host = parts[0];
    return *this;
}

// The word brings its own spaces. Because the size field is consulted here, upload or partial must
// be called before at or chunk for the offset to become a field.
UploadLine& UploadLine::place(const char* word, int64_t offset, const std::string& shown) {
    text_ += word;
    text_ += shown;
    // A place in a file whose size the line cannot give is no field either.
    if (offset >= 0 && !fields_.size.empty()) fields_.offset = std::to_string(offset);
    return *this;
}

UploadLine& UploadLine::at(int64_t offset) { return place(" at ", offset, std::to_string(offset)); }

// Offset 4096 with length 512 reads " chunk 4096+512" in the text, while the offset field holds
// just 4096.
UploadLine& UploadLine::chunk(int32_t offset, int32_t len) {
    return place(" chunk ", offset, std::to_string(offset) + "+" + std::to_string(len));
}

// Appends the words unchanged, percent signs included. A bare string literal selects the
// printf-style overload instead, where a percent sign starts a conversion.
UploadLine& UploadLine::say(const std::string& words) {
    text_ += words;
    return *this;
}

UploadLine& UploadLine::say(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return *this;
    // vsnprintf returns the full length without the terminator, so 1023 characters still fit the
    // buffer and 1024 take the second pass.
    if (static_cast<size_t>(n) < sizeof buf) {
        text_.append(buf, static_cast<size_t>(n));
        return *this;
    }
    // Longer than most words: formatted again into room enough.
    std::string more(static_cast<size_t>(n) + 1, '\0');
    // The first pass used up ap, so the arguments have to be started again.
    va_start(ap, fmt);
    std::vsnprintf(&more[0], more.size(), fmt, ap);
    va_end(ap);
    more.resize(static_cast<size_t>(n));
    text_ += more;
    return *this;
}

// The iovecs point into the strings of fields without copying them, so fields must stay unchanged
// during the call. A false return tells put to write the line to the stream instead.
bool send_to_journal(const std::vector<std::string>& fields) {
    // The library drops an entry without a word when the journal's socket
    // is missing (a machine without journald); the stream then has the line.
    if (access("/run/systemd/journal/socket", W_OK) != 0) return false;
    std::vector<iovec> iov(fields.size());
    for (size_t i = 0; i < fields.size(); ++i)
        iov[i] = {const_cast<char*>(fields[i].data()), fields[i].size()};
    return sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) >= 0;
}

// Whether the descriptor is a journal stream is settled once, here. An empty journal function is
// allowed: lines then go to the stream with a priority mark. The descriptor is not closed by the
// destructor.
Log::Log(int fd, bool quiet, std::function<int64_t()> clock, JournalSend journal)
    : fd_(fd),
      quiet_(quiet),
      journal_(is_journal_stream(fd)),
      clock_(std::move(clock)),
      send_(std::move(journal)),
      folds_(FOLD_SLOTS),
      hosts_(HOST_SLOTS) {}

// Writes the counts still pending without waiting for their windows to end, so the descriptor must
// still be open at this point.
Log::~Log() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (Fold& f : folds_) end_fold(f);
    for (Host& h : hosts_) end_host(h);
}

void Log::vline(Priority prio, const char* prefix, const char* fmt, va_list ap) {
    // A name escapes to at most 4 bytes per byte, so every line fits.
    char buf[2048];
    int m = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (m < 0) return;
    // vsnprintf reports the length it wanted, not what it stored, so it is capped at the 2047
    // characters the buffer can hold.
    put(prio, prefix, buf, std::min(static_cast<size_t>(m), sizeof buf - 1), nullptr);
}

// Lays the whole line out in one buffer: first a mark or time stamp of n bytes, then prefix and
// text. The caller must hold mutex_. A null upload means the line has no upload fields.
void Log::put(Priority prio, const char* prefix, const char* text, size_t text_len,
              const UploadFields* upload) {
    char buf[2048];
    int n;
    if (journal_) {
        // journald reads a leading "<4>" on a stream line as its priority. The field entry below
        // takes its priority from buf[1], which relies on this being a single digit.
        n = std::snprintf(buf, sizeof buf, "<%d>", static_cast<int>(prio));
    } else {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        tm utc{};
        gmtime_r(&now.tv_sec, &utc);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
        n = std::snprintf(buf, sizeof buf, "%s.%03dZ receiver: ", when,
                          static_cast<int>(now.tv_nsec / 1000000));
    }
    int p = std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%s", prefix);
    // Room is kept for the newline.
    size_t len = static_cast<size_t>(n + p);
    const size_t room = sizeof buf - 2 - len;
    if (text_len > room) text_len = room;
    std::memcpy(buf + len, text, text_len);
    len += text_len;
    if (journal_ && send_) {
        // Starts at n to leave out the priority mark, which the fields carry separately.
        std::string message(buf + n, len - static_cast<size_t>(n));
        std::vector<std::string> fields = {
            "MESSAGE=" + message, std::string("PRIORITY=") + buf[1],
            std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name};
        if (upload != nullptr) {
            const std::pair<const char*, const std::string*> named[] = {
                {"UPLOAD_HOST=", &upload->host},
                {"UPLOAD_NAME=", &upload->name},
                {"UPLOAD_SIZE=", &upload->size},
                {"UPLOAD_OFFSET=", &upload->offset}};
            for (const auto& field : named)
                if (!field.second->empty()) fields.push_back(field.first + *field.second);
        }
        // When the send fails, the buffer still holds the marked line, so it falls through to the
        // stream and is not lost.
        if (send_(fields)) return;
    }
    buf[len++] = '\n';
    // A log that cannot be written must not stop the service.
    (void)!::write(fd_, buf, len);
}

void Log::put(Priority prio, const char* prefix, const UploadLine& line) {
    put(prio, prefix, line.text().data(), line.text().size(), &line.fields());
}

// Written even when quiet is set, and neither folded nor charged to a machine's budget.
void Log::error(const char* fmt, ...) {
    std::lock_guard<std::mutex> hold(mutex_);
    va_list ap;
    va_start(ap, fmt);
    vline(ERR, "error: ", fmt, ap);
    va_end(ap);
}

void Log::warning(const char* fmt, ...) {
    std::lock_guard<std::mutex> hold(mutex_);
    va_list ap;
    va_start(ap, fmt);
    vline(WARNING, "warning: ", fmt, ap);
    va_end(ap);
}

void Log::notice(const char* fmt, ...) {
    std::lock_guard<std::mutex> hold(mutex_);
    va_list ap;
    va_start(ap, fmt);
    vline(NOTICE, "", fmt, ap);
    va_end(ap);
}

// Dropped when quiet, before the lock is taken.
void Log::event(const char* fmt, ...) {
    if (quiet_) return;
    std::lock_guard<std::mutex> hold(mutex_);
    va_list ap;
    va_start(ap, fmt);
    vline(INFO, "", fmt, ap);
    va_end(ap);
}

// Takes no lock, because end_fold and end_host call it while mutex_ is held; going through warning
// there would lock the same mutex twice.
void Log::line(Priority prio, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vline(prio, "", fmt, ap);
    va_end(ap);
}

// The verb and reason are compared as pointers and kept in the fold until it ends, so both must be
// static strings. Equal text at another address would count as a separate cause.
void Log::refusal_at(int64_t now, const char* verb, const sockaddr_in& peer, const char* reason,
                     const char* words) {
    if (!admit(peer.sin_addr.s_addr, verb, reason, now)) return;
    line(WARNING, "%s %s%s: %s", verb, net::format_peer(peer).c_str(), words, reason);
}

void Log::error(const UploadLine& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    put(ERR, "error: ", line);
}

void Log::notice(const UploadLine& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    put(NOTICE, "", line);
}

void Log::refusal_at(int64_t now, const char* verb, const sockaddr_in& peer, const char* reason,
                     const UploadLine& detail) {
    if (!admit(peer.sin_addr.s_addr, verb, reason, now)) return;
    UploadLine line(verb);
    line.peer(peer);
    // A copy, since detail is const. Its host is replaced by the address of the peer being
    // refused, whatever detail itself named.
    UploadFields fields = detail.fields();
    fields.host = line.fields().host;
    const std::string text = line.text() + detail.text() + ": " + reason;
    put(WARNING, "", text.data(), text.size(), &fields);
}

// The peer serves only to find the fold and the budget, so the line must name it itself if it is
// to be shown. The null verb marks an event, which allows a burst and changes the wording of the
// closing count.
void Log::from_at(int64_t now, Priority prio, const sockaddr_in& peer, const char* key,
                  const UploadLine& line) {
    if (!admit(peer.sin_addr.s_addr, nullptr, key, now)) return;
    put(prio, "", line);
}

// One lock and one clock reading cover the whole report, so its lines stay together and share the
// same moment. Under quiet, refusals and INFO events are skipped before admit and so are not
// counted either; errors and notices still go out.
void Log::write(const LogReport& report) {
    if (report.empty()) return;
    std::lock_guard<std::mutex> hold(mutex_);
    const int64_t now = clock_();
    for (const LogReport::Line& l : report.lines_) {
        switch (l.kind) {
        case LogReport::ERROR: put(ERR, "error: ", l.line); break;
        case LogReport::REFUSAL_WORDS:
            if (!quiet_) refusal_at(now, l.verb, l.peer, l.key, l.line.text().c_str());
            break;
        case LogReport::REFUSAL:
            if (!quiet_) refusal_at(now, l.verb, l.peer, l.key, l.line);
            break;
        case LogReport::EVENT_FROM:
            if (!quiet_) from_at(now, INFO, l.peer, l.key, l.line);
            break;
        case LogReport::NOTICE_FROM: from_at(now, NOTICE, l.peer, l.key, l.line); break;
        }
    }
}

// Returns true if the caller should write its line now. Five equal refusals within one window give
// one line and a count of 4, which end_fold later writes as "(4 more times)"; an event may be
// written up to EVENT_BURST times before counting starts.
bool Log::admit(uint32_t addr, const char* verb, const char* key, int64_t now) {
    // A fold whose window has passed is as good as free: its count is due.
    auto due = [now](const Fold& f) { return !f.used || now - f.since >= FOLD_WINDOW_MS; };
    // The hash leaves out the verb, so two verbs with the same reason start at the same place and
    // are told apart by this comparison.
    ProbeTable<Fold>::Found found = folds_.find(
        home(addr, key),
        [&](const Fold& f) { return f.used && f.addr == addr && f.key == key && f.verb == verb; },
        due, [](const Fold& f) { return f.since; });
    Fold& slot = *found.slot;
    if (found.mine && !due(slot)) {
        uint32_t burst = verb == nullptr ? EVENT_BURST : 1;
        if (slot.written < burst && slot.count == 0) {
            // A line refused by the budget is counted in the host's held and not in the fold as
            // well, so it is reported once.
            if (!charge(addr, now)) return false;
            ++slot.written;
            return true;
        }
        ++slot.count;
        return false;
    }
    // A line held back opens no fold, so that a count always follows a line
    // the reader has seen.
    if (!charge(addr, now)) return false;
    // The slot may still hold another cause, or an earlier window of this one. Its count is
    // written before the fields are overwritten, and in_use_ drops before it rises again.
    end_fold(slot);
    slot.used = true;
    in_use_.fetch_add(1, std::memory_order_relaxed);
    slot.addr = addr;
    slot.verb = verb;
    slot.key = key;
    slot.since = now;
    slot.written = 1;
    slot.count = 0;
    return true;
}

// Allows HOST_LINES_PER_SECOND lines per address, whatever their cause, in a window that opens
// with the first line and does not slide. Further lines only raise held until HOST_WINDOW_MS has
// passed.
bool Log::charge(uint32_t addr, int64_t now) {
    auto due = [now](const Host& h) { return !h.used || now - h.since >= HOST_WINDOW_MS; };
    ProbeTable<Host>::Found found = hosts_.find(
        home(addr, nullptr), [addr](const Host& h) { return h.used && h.addr == addr; }, due,
        [](const Host& h) { return h.since; });
    Host& slot = *found.slot;
    if (found.mine && !due(slot)) {
        if (slot.lines < HOST_LINES_PER_SECOND) {
            ++slot.lines;
            return true;
        }
        ++slot.held;
        return false;
    }
    end_host(slot);
    slot.used = true;
    in_use_.fetch_add(1, std::memory_order_relaxed);
    slot.addr = addr;
    slot.since = now;
    // The line that opens the window is already the first of its budget.
    slot.lines = 1;
    slot.held = 0;
    return true;
}

// Frees the slot and writes its count, if there is one. The line bypasses admit, so closing a fold
// cannot open another.
void Log::end_fold(Fold& f) {
    if (!f.used) return;
    f.used = false;
    in_use_.fetch_sub(1, std::memory_order_relaxed);
    if (f.count == 0) return;
    // A count is not charged to its machine's budget: it is at most a line
    // per cause and window, and holding it back would lose it.
    AddrText addr(f.addr);
    if (f.verb != nullptr)
        line(WARNING, "%s %s: %s (%llu more times)", f.verb, addr.text, f.key,
             static_cast<unsigned long long>(f.count));
    else
        line(INFO, "%s from %s: %llu more times", f.key, addr.text,
             static_cast<unsigned long long>(f.count));
}

// The total spans all causes from that address, so the line names none.
void Log::end_host(Host& h) {
    if (!h.used) return;
    h.used = false;
    in_use_.fetch_sub(1, std::memory_order_relaxed);
    if (h.held == 0) return;
    AddrText addr(h.addr);
    line(WARNING, "held back %llu lines from %s: more than %u a second",
         static_cast<unsigned long long>(h.held), addr.text, HOST_LINES_PER_SECOND);
}

// Without regular calls, the count of a cause that has stopped would wait until its slot is reused
// or the log is destroyed.
void Log::flush_repeats() {
    // Every loop calls this many times a second: with nothing counted, as
    // in a room without faults, it takes neither the lock the loops share
    // nor a walk of the tables. A slot taken meanwhile is seen next time.
    if (in_use_.load(std::memory_order_relaxed) == 0) return;
    // The relaxed counter is only a hint; the tables themselves are read under the lock.
    std::lock_guard<std::mutex> hold(mutex_);
    const int64_t now = clock_();
    for (Fold& f : folds_)
        if (f.used && now - f.since >= FOLD_WINDOW_MS) end_fold(f);
    for (Host& h : hosts_)
        if (h.used && now - h.since >= HOST_WINDOW_MS) end_host(h);
}

}  // namespace receiver
