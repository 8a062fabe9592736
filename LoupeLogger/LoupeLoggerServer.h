#pragma once
// The logger as a local server, on the calling thread (a single-threaded apartment): it registers its class
// object, hosts the service manager under its registry key, serves calls from its message loop and ends
// after the idle-shutdown monitor's WM_QUIT (or any other WM_QUIT posted to the thread).
#include "platform/com/HResult.h"

namespace kel::logger {

// S_OK after a shutdown. A start that fails stops with: the class object's registration's HRESULT (a server
// that cannot be reached would never be told to end); 0xC0001004 when the status callback or the service
// manager cannot be made; 0xC0001005 when the callback lacks IKelServiceManagerImpl; the HRESULT of a failed
// Initialize or Start. Whatever was made is released first.
HRESULT ServeLogger();

}  // namespace kel::logger
