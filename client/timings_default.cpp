// The program's timings.
#include "client/settings.h"

// One second is many round trips on any link this tool targets. The floor
// of the chunk's wait: a reply on a LAN or loopback comes within a few
// milliseconds, but a busy machine may keep either side from running for
// longer; below 15 ms such delays would pass for losses now and then, and
// Windows' timer ticks every 15.6 ms anyway. With the cap of 1 s a link
// that dies gets its twenty sends over some 15 s (15, 30, ... 960 ms, then
// 1 s each), so a brief outage does not cancel an upload.
const Timings TIMINGS = {1000, {15, 1000}};
