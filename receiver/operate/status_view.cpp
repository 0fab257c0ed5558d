#include "receiver/operate/status_view.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <tuple>

#include "net/unique_fd.h"
#include "receiver/disk/folder.h"
#include "receiver/disk/storage.h"
#include "receiver/operate/log.h"

namespace receiver {
namespace {

// Opens the folder `name` inside `parent` for listing, never through a link.
int open_folder(int parent, const char* name) {
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Calls `each` with the name and lstat of every entry of the folder open as
// `fd` (which stays the caller's; nothing when it is -1).
void list(int fd, const std::function<void(int, const char*, const struct stat&)>& each) {
    if (fd < 0) return;
    Listing entries(fd);
    for (const char* name; (name = entries.next()) != nullptr;) {
        struct stat st;
        // Gone since the listing (an upload completed, a partial expired).
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        each(fd, name, st);
    }
}

UploadRow row_of(const char* host, uint32_t addr, const char* name, bool stored, int64_t size,
                 const struct stat& st) {
    UploadRow r;
    r.host = host;
    r.addr = addr;
    r.name = name;
    r.stored = stored;
    r.held = st.st_size;
    r.size = stored ? st.st_size : size;
    r.written = st.st_mtim;
    return r;
}

// The partials in the size folders of the folder open as `fd` (which stays
// the caller's).
void scan_sizes(int fd, const char* host, uint32_t addr, std::vector<UploadRow>& rows) {
    list(fd, [&](int at, const char* entry, const struct stat& st) {
        int32_t size = 0;
        if (!S_ISDIR(st.st_mode) || !size_of_folder(entry, size)) return;
        net::UniqueFd files(open_folder(at, entry));
        list(files.get(), [&](int, const char* name, const struct stat& file) {
            if (S_ISREG(file.st_mode)) rows.push_back(row_of(host, addr, name, false, size, file));
        });
    });
}

// Percent held, to a tenth, rounded down: a partial never shows 100.0%
// before it is whole.
std::string percent(const UploadRow& r) {
    int64_t tenths = r.size > 0 ? r.held * 1000 / r.size : 1000;
    if (tenths > 1000) tenths = 1000;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lld.%lld", static_cast<long long>(tenths / 10),
                  static_cast<long long>(tenths % 10));
    return buf;
}

std::string escaped(const std::string& text) { return escape_text(text.data(), text.size()); }

// The log's escape without its quotes, as the body of a JSON string: that
// escape leaves printable ASCII only, so a backslash and a quote are all
// JSON needs escaped again.
std::string json_string(const std::string& text) {
    std::string inner = escaped(text);
    std::string out = "\"";
    for (size_t i = 1; i + 1 < inner.size(); ++i) {
        if (inner[i] == '\\' || inner[i] == '"') out += '\\';
        out += inner[i];
    }
    return out + "\"";
}

struct Totals {
    size_t hosts = 0;
    size_t stored = 0, partial = 0;
    int64_t stored_bytes = 0, partial_held = 0, partial_size = 0;
};

Totals totals_of(const std::vector<UploadRow>& rows) {
    Totals t;
    for (size_t i = 0; i < rows.size(); ++i) {
        const UploadRow& r = rows[i];
        // Shared names tell no machine.
        if (!r.host.empty() && (i == 0 || r.host != rows[i - 1].host)) ++t.hosts;
        if (r.stored) {
            ++t.stored;
            t.stored_bytes += r.size;
        } else {
            ++t.partial;
            t.partial_held += r.held;
            t.partial_size += r.size;
        }
    }
    return t;
}

}  // namespace

bool scan_storage(const std::string& dir, std::vector<UploadRow>& rows, std::string* err) {
    rows.clear();
    // DIR itself may be a link, as the receiver allows; nothing inside it.
    net::UniqueFd top(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) {
        *err = "cannot open " + dir + ": " + std::strerror(errno);
        return false;
    }
    net::UniqueFd partial(open_folder(top.get(), PARTIAL_DIR));
    if (partial.get() < 0 && errno != ENOENT) {
        *err = "cannot open " + dir + "/" + PARTIAL_DIR + ": " + std::strerror(errno);
        return false;
    }
    list(top.get(), [&](int at, const char* entry, const struct stat& st) {
        uint32_t addr = 0;
        if (S_ISREG(st.st_mode)) {
            // A completed upload of shared names.
            rows.push_back(row_of("", 0, entry, true, 0, st));
        } else if (S_ISDIR(st.st_mode) && host_of_folder(entry, addr)) {
            net::UniqueFd files(open_folder(at, entry));
            list(files.get(), [&](int, const char* name, const struct stat& file) {
                if (S_ISREG(file.st_mode)) rows.push_back(row_of(entry, addr, name, true, 0, file));
            });
        }
    });
    if (partial.get() >= 0) {
        // Shared names keep their size folders here; machines their folders.
        scan_sizes(partial.get(), "", 0, rows);
        list(partial.get(), [&](int at, const char* entry, const struct stat& st) {
            uint32_t addr = 0;
            if (!S_ISDIR(st.st_mode) || !host_of_folder(entry, addr)) return;
            net::UniqueFd sizes(open_folder(at, entry));
            scan_sizes(sizes.get(), entry, addr, rows);
        });
    }
    std::sort(rows.begin(), rows.end(), [](const UploadRow& a, const UploadRow& b) {
        return std::make_tuple(ntohl(a.addr), !a.host.empty(), a.name, !a.stored, a.size) <
               std::make_tuple(ntohl(b.addr), !b.host.empty(), b.name, !b.stored, b.size);
    });
    return true;
}

std::string status_table(const std::vector<UploadRow>& rows) {
    struct Cells {
        std::string host, state, bytes, pct, when, name;
    };
    std::vector<Cells> cells;
    cells.push_back({"HOST", "STATE", "HELD/SIZE", "PERCENT", "LAST WRITTEN", "NAME"});
    for (const UploadRow& r : rows)
        cells.push_back({r.host.empty() ? "-" : r.host, r.stored ? "stored" : "partial",
                         std::to_string(r.held) + "/" + std::to_string(r.size), percent(r) + "%",
                         utc_text(r.written.tv_sec), escaped(r.name)});
    size_t w[5] = {};
    for (const Cells& c : cells) {
        const std::string* col[5] = {&c.host, &c.state, &c.bytes, &c.pct, &c.when};
        for (int i = 0; i < 5; ++i) w[i] = std::max(w[i], col[i]->size());
    }
    std::string out;
    char buf[256];
    for (const Cells& c : cells) {
        // Numbers right-aligned, text left; the name, of any length, last.
        std::snprintf(buf, sizeof buf, "%-*s  %-*s  %*s  %*s  %-*s  ", static_cast<int>(w[0]),
                      c.host.c_str(), static_cast<int>(w[1]), c.state.c_str(),
                      static_cast<int>(w[2]), c.bytes.c_str(), static_cast<int>(w[3]),
                      c.pct.c_str(), static_cast<int>(w[4]), c.when.c_str());
        out += buf + c.name + "\n";
    }
    Totals t = totals_of(rows);
    std::snprintf(buf, sizeof buf,
                  "%zu machines: %zu stored (%lld bytes), %zu partial (%lld of %lld bytes held)\n",
                  t.hosts, t.stored, static_cast<long long>(t.stored_bytes), t.partial,
                  static_cast<long long>(t.partial_held), static_cast<long long>(t.partial_size));
    return out + buf;
}

std::string status_json(const std::vector<UploadRow>& rows) {
    std::string out = "{\"uploads\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const UploadRow& r = rows[i];
        if (i > 0) out += ",";
        out += "\n{\"host\":" + (r.host.empty() ? std::string("null") : "\"" + r.host + "\"") +
               ",\"name\":" + json_string(r.name) + ",\"state\":\"" +
               (r.stored ? "stored" : "partial") + "\",\"held\":" + std::to_string(r.held) +
               ",\"size\":" + std::to_string(r.size) + ",\"percent\":" + percent(r) +
               ",\"last_written\":\"" + utc_text(r.written.tv_sec) + "\"}";
    }
    Totals t = totals_of(rows);
    out += "],\n\"totals\":{\"machines\":" + std::to_string(t.hosts) +
           ",\"stored\":" + std::to_string(t.stored) +
           ",\"stored_bytes\":" + std::to_string(t.stored_bytes) +
           ",\"partial\":" + std::to_string(t.partial) +
           ",\"partial_held_bytes\":" + std::to_string(t.partial_held) +
           ",\"partial_size_bytes\":" + std::to_string(t.partial_size) + "}}\n";
    return out;
}

}  // namespace receiver
