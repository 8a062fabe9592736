#pragma once
// An error-log record as text for a person:
//
//   2024-05-01T12:34:56.1234567Z  KelLoupeOutOfProcServer[4711]  Software\Tessaly\LoupeOutOfProcServer
//     error 0xC0047000, category 1: 0x80070002 ERROR_FILE_NOT_FOUND: The system cannot find the file specified.
//     at RunPipeThread (PipeInstance.cpp:88): Open pipe
//     at CoKelLoupeOutOfProcServer - Connect (Server.cpp:120): Start the pipe instance
//     Pipe Name = \\.\pipe\KelLoupe_App
#include <string>

#include "outside/KelServiceManager/Json.h"

namespace kel::errorlog {

// Lines end with '\n'. A line that is no record gives one line saying so.
std::string RecordToText(const std::string& line);

}  // namespace kel::errorlog
