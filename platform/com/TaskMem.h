/*
 * Declares the allocate, resize and free calls for task memory.
 */
#pragma once
#include "platform/win/WinTypes.h"

LPVOID CoTaskMemAlloc(SIZE_T cb);
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
void CoTaskMemFree(LPVOID pv);
