// The receiver's figures in the Prometheus text format, for node_exporter's
// textfile collector: a daemon without an HTTP port writes them to a file
// that the collector reads.
#ifndef RECEIVER_OPERATE_METRICS_H
#define RECEIVER_OPERATE_METRICS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace receiver {

// What the figures are made of: counts since the start, and what the
// storage folder holds now.
struct Figures {
    int64_t start_time_s = 0;   // when the receiver started, Unix time
    int active = 0;             // uploads under way
    uint64_t stored = 0;        // uploads completed since the start
    int64_t received = 0;       // bytes taken in since the start
    uint64_t partials = 0;      // partials in the storage folder
    int64_t partial_bytes = 0;  // bytes they hold
    uint64_t stored_files = 0;  // completed files in the storage folder
    // Refusals and drops by reason: the reason as the log words it, and
    // how many.
    std::vector<std::pair<std::string, uint64_t>> refused, dropped;
};

// The figures as Prometheus text, each metric named udp_upload_..., with
// its HELP and TYPE lines; a reason becomes a label value in snake case
// ("name has a path separator" -> name_has_a_path_separator).
std::string metrics_text(const Figures& f);

// The label value of a reason, as metrics_text writes it.
std::string reason_label(const std::string& reason);

// Writes `text` to `path` so that a reader sees the old file or the new one
// whole, never a part: into PATH.tmp beside it, then renamed over it. The
// file is readable by all (the collector runs as another user). Returns
// false with what failed in `err`.
bool write_file_atomically(const std::string& path, const std::string& text, std::string* err);

}  // namespace receiver

#endif  // RECEIVER_OPERATE_METRICS_H
