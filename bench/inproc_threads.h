#pragma once
// bench_inproc_throughput --threads N: the threads N bound live monitors add to this process. Each monitor
// watches a pipe this process serves itself, so that no source library's thread comes or goes meanwhile.
// Needs the kit registered and an STA on this thread.

namespace kel::bench {

bool RunThreadCount(int monitors);

}  // namespace kel::bench
