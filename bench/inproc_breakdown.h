#pragma once
// bench_inproc_throughput --breakdown: the stages of the monitor's path timed one by one in this process
// (rebuilding an item, reading the data pipe, the semaphore and window-message hand-off, the sink's own
// work), to show which one limits the end-to-end rate. Needs the kit registered and an STA on this thread.

namespace kel::bench {

bool RunBreakdown();

}  // namespace kel::bench
