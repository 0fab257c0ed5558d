// What the storage folder holds, as the room's administrator asks it:
// which machines have finished, which are partial and how far, when each
// was last written. Read from the disk alone, read-only, so that it needs
// no running receiver and is safe beside one: nothing is opened but
// folders, no link is followed, and an entry that vanishes while it is
// read (an upload completing) is passed over.
//
// Both layouts are read, whichever the receiver was started with (see
// storage.h): machine folders (dotted addresses) and the files of shared
// names, which carry no machine.
#ifndef RECEIVER_OPERATE_STATUS_VIEW_H
#define RECEIVER_OPERATE_STATUS_VIEW_H

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace receiver {

// One file of one machine.
struct UploadRow {
    std::string host;     // the machine's dotted address, "" for shared names
    uint32_t addr = 0;    // the same in network order, 0 for shared names
    std::string name;     // as found on disk: escape before showing
    bool stored = false;  // a completed file, else a partial
    int64_t held = 0;     // bytes held from the start
    int64_t size = 0;     // the file's size
    timespec written{};   // last modification
};

// Reads the storage folder `dir` into `rows`, sorted by address
// (numerically; shared names first), then name, stored before partial,
// then size. False, with *err, when DIR or its partial folder cannot be
// read; folders below them that cannot be read are passed over.
bool scan_storage(const std::string& dir, std::vector<UploadRow>& rows, std::string* err);

// The rows as a table for a terminal, with their totals at the end; names
// escaped as the log escapes them.
std::string status_table(const std::vector<UploadRow>& rows);

// The rows and their totals as one JSON object, for scripts: names escaped
// as the log escapes them (without the quotes), then as JSON strings.
std::string status_json(const std::vector<UploadRow>& rows);

}  // namespace receiver

#endif  // RECEIVER_OPERATE_STATUS_VIEW_H
