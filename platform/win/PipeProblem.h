#pragma once
// Why a pipe could not be served or opened, in words a person can act on: which pipe folder, what is wrong
// with it and how to mend it ("the pipe folder /run/kel is open to others (mode 0755): run chmod 700
// /run/kel"), or, for a name that is taken, that it is already being served and by which process.
#include <string>
#include <string_view>

#include "platform/win/WinTypes.h"

namespace kel::win {

// error is the system error the pipe call failed with (GetLastError, or the code of its HRESULT). Looks at
// the pipe folder and the pipe's socket file as they are now. Empty when neither explains the error; the
// caller then shows the error's own text. For a pipe on another computer: what ssh or the far side said
// when this process last failed to open it with that error.
std::string DescribePipeProblem(std::u16string_view pipePath, DWORD error);

}  // namespace kel::win
