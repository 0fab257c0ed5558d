// The program's timings.
#include "client/settings.h"

// One second is many round trips on any link this tool targets. The chunk's
// wait follows the link down to a floor of 10 ms: a lost datagram on a
// 2 ms link then costs about 14 ms on average, which keeps an upload at 5%
// loss each way above half its lossless speed (15 ms falls below it). A
// lower floor would let a busy machine's scheduling delays pass for losses
// more often: at 10 ms about one round trip in 8000 times out needlessly on
// an idle machine, and one in 2000 with twice as many busy threads as
// processors, each costing a resend. Windows waits whole timer ticks
// (15.6 ms), so there the floor is in effect one tick. With the cap of 1 s,
// a link that dies gets its twenty sends over some 14 s (10, 20, ... 640 ms,
// then 1 s each), so a brief outage does not cancel an upload.
const Timings TIMINGS = {1000, {10, 1000}};
