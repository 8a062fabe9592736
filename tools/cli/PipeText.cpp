#include "tools/cli/PipeText.h"

#include "platform/win/PipeName.h"
#include "platform/win/Text.h"
#include "platform/win/WinError.h"
#include "tools/cli/TerminalText.h"

namespace kel::cli {

std::string PipeText(std::u16string_view pipePath) {
  std::string text = "pipe " + TerminalSafe(ToUtf8(pipePath));
  std::u16string_view server, name;
  if (win::SplitPipePath(pipePath, &server, &name) != ERROR_SUCCESS || !win::IsLocalServer(server)) return text;
  // Where the socket is or would be, whether or not the folder is there yet: its absence is often the news.
  std::string folder = win::PipeDirectory();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string file = win::PipeFileName(name, folder.size());
  if (!file.empty()) text += " (socket " + TerminalSafe(folder + "/" + file) + ")";
  return text;
}

}  // namespace kel::cli
