/*
 * Turns a set of counts into Prometheus text, and puts a text on disk by way of a temporary file;
 * the two jobs share no state. metrics_text builds one string from front to back, each metric's
 * header and then its samples, and puts every refusal or drop reason through reason_label on the
 * way. Nothing is remembered between calls, so the text says just what the given Figures hold.
 */
#include "receiver/operate/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace receiver {
namespace {

// Comes once per metric and before its samples, so a metric with several reasons calls this first
// and then sample for each reason.
void metric(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP udp_upload_") + name + " " + help + "\n# TYPE udp_upload_" + name +
           " " + type + "\n";
}

template <typename T>
void sample(std::string& out, const char* name, T value, const std::string& reason = "") {
    // An empty reason means no label. Any other is reduced to lower-case letters, digits and
    // underscores, so its quotes need no escaping.
    out += std::string("udp_upload_") + name;
    if (!reason.empty()) out += "{reason=\"" + reason_label(reason) + "\"}";
    out += " " + std::to_string(value) + "\n";
}

// A metric of one sample: its header and its value.
template <typename T>
void single(std::string& out, const char* name, const char* type, const char* help, T value) {
    metric(out, name, type, help);
    sample(out, name, value);
}

}  // namespace

std::string reason_label(const std::string& reason) {
    std::string out;
    for (char c : reason) {
        bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
            word = true;
        }
        // A run of other characters gives one underscore, and none at the front: "a, b" becomes
        // a_b. A reason without letters or digits comes out empty.
        if (word)
            out += c;
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

std::string metrics_text(const Figures& f) {
    std::string out;
    single(out, "start_time_seconds", "gauge", "When the receiver started, in seconds since 1970.",
           f.start_time_s);
    single(out, "uploads_active", "gauge", "Uploads under way.", f.active);
    single(out, "uploads_stored_total", "counter", "Uploads completed and stored since the start.",
           f.stored);
    single(out, "received_bytes_total", "counter",
           "Bytes of uploads taken in since the start (each byte once).", f.received);
    single(out, "partials", "gauge", "Partial (broken-off or under way) uploads on disk.",
           f.partials);
    single(out, "partial_bytes", "gauge", "Bytes the partial uploads on disk hold.",
           f.partial_bytes);
    single(out, "stored_files", "gauge", "Completed uploads on disk.", f.stored_files);
    metric(out, "refusals_total", "counter",
           "Requests and chunks answered with a refusal since the start, by reason.");
    for (const auto& r : f.refused) sample(out, "refusals_total", r.second, r.first);
    metric(out, "datagrams_dropped_total", "counter",
           "Datagrams left unanswered since the start, by reason.");
    for (const auto& d : f.dropped) sample(out, "datagrams_dropped_total", d.second, d.first);
    return out;
}

bool write_file_atomically(const std::string& path, const std::string& text, std::string* err) {
    const std::string temp = path + ".tmp";
    // A leftover temporary file is emptied and used again; a symbolic link under that name makes
    // the open fail. The name is fixed, so one path takes one writer at a time.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = "cannot create " + temp + ": " + std::strerror(errno);
        return false;
    }
    std::string error;
    // The service's umask keeps its files private; these figures are not.
    if (fchmod(fd, 0644) != 0) error = "chmod " + temp + ": " + std::strerror(errno);
    size_t done = 0;
    while (error.empty() && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            error = "write " + temp + ": " + std::strerror(n < 0 ? errno : ENOSPC);
        else
            done += static_cast<size_t>(n);
    }
    if (close(fd) != 0 && error.empty()) error = "close " + temp + ": " + std::strerror(errno);
    // Runs only after every write and the close succeeded, so a failure on the way leaves the old
    // file in place. Both names are in one folder, which lets rename swap them in one step.
    if (error.empty() && rename(temp.c_str(), path.c_str()) != 0)
        error = "rename " + temp + ": " + std::strerror(errno);
    if (error.empty()) return true;
    unlink(temp.c_str());
    *err = error;
    return false;
}

}  // namespace receiver
