#include "platform/testing/BlockedCall.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/win/File.h"
#include "platform/win/LastError.h"

namespace kel::testing {

pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool ThreadSleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state letter follows the command name, which is in parentheses and may itself hold a ")".
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'S';
}

std::pair<BOOL, DWORD> ReadEndedByClose(HANDLE handle) {
  auto reader = StartBlockedCall([handle] {
    char buffer[64];
    DWORD read = 0;
    BOOL ok = ReadFile(handle, buffer, sizeof buffer, &read, nullptr);
    return std::make_pair(ok, GetLastError());
  });
  EXPECT_TRUE(CloseHandle(handle));
  if (reader.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the read did not end";
    return {TRUE, 0};
  }
  return reader.get();
}

}  // namespace kel::testing
