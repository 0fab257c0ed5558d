// Timings of the comparison build (UPLOAD_FIXED_WAIT): every reply is
// waited for one second whatever the link, the yardstick against which
// bench/link.sh shows what a wait that follows the link's round trips gains
// on a lossy link. For that benchmark only.
#include "client/settings.h"

const Timings TIMINGS = {1000, {1000, 1000}};
