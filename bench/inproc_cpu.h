#pragma once
// CPU time and times scheduled of this process's threads, split between the calling thread and all the others
// (the library's own): nanoseconds on a CPU from each thread's CPU clock (exact for a thread running at the
// time, which /proc's schedstat is not), and from /proc/self/task/*/schedstat the number of times the thread
// was put on a CPU, which counts its wake-ups. Threads that end between two snapshots are not counted.
// Another process's threads (ThreadTimes::Of) are read from schedstat alone: no thread clock reaches them.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>

namespace kel::bench {

struct CpuSplit {
  std::uint64_t mainNs = 0;    // the thread that took the snapshot
  std::uint64_t mainRuns = 0;
  std::uint64_t otherNs = 0;   // every other thread of the process
  std::uint64_t otherRuns = 0;
  std::uint64_t otherThreads = 0;
};

// The three load averages of /proc/loadavg, as they read.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

class ThreadTimes {
 public:
  // Takes the snapshot on the calling thread, which is the "main" one of the split.
  static ThreadTimes Now() { return Read("/proc/self/task/", static_cast<long>(::syscall(SYS_gettid)), true); }
  // Every thread of process pid, all of them "other" in the split.
  static ThreadTimes Of(long pid) { return Read("/proc/" + std::to_string(pid) + "/task/", 0, false); }

  // What the threads alive at both snapshots used in between (a thread new since `before` counts whole).
  CpuSplit Since(const ThreadTimes& before) const {
    CpuSplit s;
    for (const auto& [tid, now] : threads_) {
      auto it = before.threads_.find(tid);
      Sample then = it == before.threads_.end() ? Sample{} : it->second;
      std::uint64_t ns = now.ns - then.ns, runs = now.runs - then.runs;
      if (tid == self_) {
        s.mainNs += ns;
        s.mainRuns += runs;
      } else {
        s.otherNs += ns;
        s.otherRuns += runs;
        ++s.otherThreads;
      }
    }
    return s;
  }

 private:
  static ThreadTimes Read(const std::string& taskDir, long self, bool ownClocks) {
    ThreadTimes t;
    t.self_ = self;
    if (DIR* d = ::opendir(taskDir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = taskDir + e->d_name + "/schedstat";
        if (FILE* f = std::fopen(path.c_str(), "r")) {
          unsigned long long ns = 0, waited = 0, runs = 0;
          const long tid = std::atol(e->d_name);
          if (std::fscanf(f, "%llu %llu %llu", &ns, &waited, &runs) == 3)
            t.threads_[tid] = {ownClocks ? ThreadCpuNs(tid, ns) : ns, runs};
          std::fclose(f);
        }
      }
      ::closedir(d);
    }
    return t;
  }
  // The kernel's clock id of a thread's CPU time (its scheduler clock), for any thread of this process.
  static std::uint64_t ThreadCpuNs(long tid, std::uint64_t fallback) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned long>(tid) << 3) | 6);
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) return fallback;
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
  }
  struct Sample {
    std::uint64_t ns = 0;
    std::uint64_t runs = 0;
  };
  long self_ = 0;
  std::map<long, Sample> threads_;
};

}  // namespace kel::bench
