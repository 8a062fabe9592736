#pragma once
// The executable's module: its four classes (the connection object through a singleton factory), their
// registration scripts, and the server's run from start-up to idle exit.
#include <vector>

#include "platform/com/ComModule.h"

namespace kel::loupe {

kel::com::ComModule& ServerModule();

// The class objects of the module registered in this process for `context` (multiple use), and their
// revocation. The executable registers them for local activation and in process (its own objects create
// each other in process); in-process tests register them the same way without a bus.
HRESULT RegisterServerClassObjects(DWORD context, std::vector<DWORD>* cookies);
void RevokeServerClassObjects(std::vector<DWORD>* cookies);

// The whole program: registration switches, or serving until idle. Returns the exit code.
int RunServer(int argc, char** argv);

}  // namespace kel::loupe
