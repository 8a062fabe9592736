// KelLoupeOutOfProcServer: the out-of-process monitor server, started by the bus with -Embedding, or run with
// /RegServer or /UnregServer.
#include "KelLoupeOutOfProcServer/ServerModule.h"

int main(int argc, char** argv) { return kel::loupe::RunServer(argc, argv); }
