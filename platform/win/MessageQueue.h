#pragma once
// Per-thread message queues. A thread gets a queue when it creates a window or first asks for messages.
// Messages sent from another thread are handled by the owner inside GetMessage, PeekMessage,
// MsgWaitForMultipleObjects and while it is itself blocked in a SendMessage; posted messages wait for the
// owner's message loop.
#include <functional>

#include "platform/win/Window.h"
#include "platform/win/WinTypes.h"

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;

using TIMERPROC = void(CALLBACK*)(HWND, UINT, UINT_PTR, DWORD);

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

inline constexpr DWORD QS_KEY = 0x0001;
inline constexpr DWORD QS_MOUSEMOVE = 0x0002;
inline constexpr DWORD QS_MOUSEBUTTON = 0x0004;
inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_TIMER = 0x0010;
inline constexpr DWORD QS_PAINT = 0x0020;
inline constexpr DWORD QS_SENDMESSAGE = 0x0040;
inline constexpr DWORD QS_HOTKEY = 0x0080;
inline constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr DWORD QS_RAWINPUT = 0x0400;
inline constexpr DWORD QS_MOUSE = QS_MOUSEMOVE | QS_MOUSEBUTTON;
inline constexpr DWORD QS_INPUT = QS_MOUSE | QS_KEY | QS_RAWINPUT;
inline constexpr DWORD QS_ALLEVENTS = QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY;
inline constexpr DWORD QS_ALLINPUT = QS_ALLEVENTS | QS_SENDMESSAGE;

// Fail with ERROR_INVALID_WINDOW_HANDLE when the window does not exist (or is destroyed before the message
// could be queued). A null hwnd posts a thread message to the calling thread.
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// ERROR_INVALID_THREAD_ID when the thread has no message queue (yet).
BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// From the owning thread: calls the procedure directly. From another thread: blocks until the owner has
// handled it, serving messages sent to the calling thread meanwhile. Returns 0 with
// ERROR_INVALID_WINDOW_HANDLE when the window does not exist, or is destroyed or its thread ends before the
// message is handled.
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Serves sent messages, then returns the next posted message for hwnd (null: any of the thread's messages,
// (HWND)-1: thread messages only) within [filterMin, filterMax] (both 0: all), blocking until one arrives.
// Returns 0 for WM_QUIT, -1 (ERROR_INVALID_WINDOW_HANDLE) for a filter window that does not exist, -1 from a
// thread that can no longer wait (see WaitForSingleObject).
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);
// Like GetMessageW without blocking; FALSE when nothing matches. PM_REMOVE takes the message out.
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
BOOL TranslateMessage(const MSG* msg);  // no keyboard here: always FALSE
// Calls the window's procedure (or the TIMERPROC of a WM_TIMER); the window must belong to the calling thread.
LRESULT DispatchMessageW(const MSG* msg);
// WM_QUIT is returned once no other posted message is waiting.
void PostQuitMessage(int exitCode);

// Waits for one of the handles (as WaitForMultipleObjects) or for posted input of the kinds in wakeMask
// (WAIT_OBJECT_0 + count) while serving messages sent to this thread; with QS_SENDMESSAGE in the mask, having
// served a sent message also ends the wait with WAIT_OBJECT_0 + count. An object signalled together with input
// wins. waitAll TRUE is not supported (WAIT_FAILED, ERROR_NOT_SUPPORTED). Unlike the original, input already
// queued before the call counts too, so a loop that left messages behind does not sleep on them.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms, DWORD wakeMask);

using WNDENUMPROC = BOOL(CALLBACK*)(HWND, LPARAM);

// Calls proc for each window the thread owns, in order of creation, until it returns FALSE; FALSE then, and
// when the thread has no queue (ERROR_INVALID_THREAD_ID). Windows made or destroyed meanwhile may be missed.
BOOL EnumThreadWindows(DWORD threadId, WNDENUMPROC proc, LPARAM lParam);

// Timers for a window of the calling thread, or for the thread (hwnd null: a new id is returned). WM_TIMER is
// generated when nothing else is posted; a due timer makes the queue's descriptor readable until a pump takes
// its WM_TIMER.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

namespace kel::win {

// The seam between a thread's queue and other event loops.
//
// Foreign loop driving a queue (Qt's event loop on the GUI thread): watch GetQueueEventFd() for reading, and
// whenever it is readable pump with PeekMessageW(PM_REMOVE) + DispatchMessageW until PeekMessageW says FALSE.
// The descriptor is readable while a sent or posted message or a quit waits, while a timer of the thread is
// due (so WM_TIMER is never missed), and while an attached source's descriptor is readable; PeekMessageW
// serves sent messages and ready sources before it looks at posted ones.
//
// Other descriptors served by the queue (the bus connection of an apartment): AttachQueueSource(fd, serve)
// makes GetMessageW, PeekMessageW, MsgWaitForMultipleObjects and ServeIncoming call `serve` on the thread
// whenever fd is readable (level-triggered: serve drains what it can; it is called again while fd stays
// readable), and makes the queue's descriptor readable too. A foreign loop therefore needs only the one
// descriptor.

// A descriptor of the calling thread's queue (made if needed), readable as said above. Owned by the queue:
// do not close it; valid until the thread ends.
int GetQueueEventFd();

// Serves messages sent to the calling thread from other threads, leaving posted messages queued. Returns
// whether it handled any.
bool PumpSentMessages();

// Attaches fd (not owned; detach before closing it) to the calling thread's queue, made if needed. Returns a
// source id, or -1 with the last error set. serve runs on this thread only, inside the calls named above; it
// may attach and detach sources, and pump the queue again (ServeIncoming) for a nested wait.
int AttachQueueSource(int fd, std::function<void()> serve);
void DetachQueueSource(int id);

// For outgoing calls that must keep serving while they wait (a single-threaded apartment waiting for a reply):
// serves sent messages and ready sources, waiting up to ms for one to arrive when there was none. Posted
// messages stay queued for the outer loop. Returns whether it served anything.
bool ServeIncoming(DWORD ms);

// The same for a wait on one descriptor of the caller's own (the bus connection during an outgoing call):
// serves sent messages, waiting up to ms, until fd is readable (true) or the time is up (false). Attached
// sources and posted messages wait; the caller serves fd itself. A thread that owns no window cannot be sent
// a message: it waits on fd alone.
bool ServeSentUntilReadable(int fd, DWORD ms);

}  // namespace kel::win
