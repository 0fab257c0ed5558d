// Timings of the test build (uploader_fast): waits cut to a fifth, so that
// runs of twenty time-outs take a few seconds. The floor stays the
// program's: the chunk's wait behaves as it does in the program until it
// meets the lower cap.
#include "client/settings.h"

const Timings TIMINGS = {200, {10, 200}};
