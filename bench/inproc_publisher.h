#pragma once
// The publishing side of bench_inproc_throughput: the same program started again with --publisher, so the
// items come from another process, as they do from an application built on the source library.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/win/WinTypes.h"

namespace kel::bench {

// One item message exactly kItemBytes long (class id + persisted item), built through the log item class
// as a source would; *stampOffset is the byte offset of the description's first character. Empty when the
// item cannot be built to that size.
std::vector<BYTE> BuildItemMessage(std::size_t* stampOffset);

// Body of `--publisher bare|source --ctl FD [--data FD] --items N [--rate R]`; returns the exit code.
int RunPublisher(const std::vector<std::string>& args);

}  // namespace kel::bench
