// Timings of the comparison build (UPLOAD_FIXED_WAIT): every reply is
// waited for one second, whatever the link, as before the time-out followed
// the link. For the benchmark only.
#include "client/settings.h"

const Timings TIMINGS = {1000, {1000, 1000}};
