#pragma once
// Inside the layer: the window object behind an HWND, and the process's window table.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win/internal/KernelObject.h"
#include "platform/win/Window.h"

namespace kel::win {

class MessageQueue;
struct WindowClass;

class Window {
 public:
  Window(std::shared_ptr<WindowClass> cls, Ref<MessageQueue> queue, DWORD threadId);
  ~Window();

  HWND hwnd = nullptr;  // set once, right after the table entry is made
  const std::shared_ptr<WindowClass> cls;
  const Ref<MessageQueue> queue;
  const DWORD threadId;
  std::atomic<WNDPROC> proc;

  // Owner thread only.
  bool destroying = false;
  // Set under the queue's lock, so that queueing for a destroyed window is refused atomically.
  bool destroyed = false;

  LONG_PTR GetLong(int index, bool* ok);
  LONG_PTR SetLong(int index, LONG_PTR value, bool* ok);
  void SetCreateFields(DWORD style, DWORD exStyle, HINSTANCE instance, LONG_PTR id);

 private:
  std::mutex fieldsLock_;
  LONG_PTR userData_ = 0;
  LONG_PTR style_ = 0;
  LONG_PTR exStyle_ = 0;
  LONG_PTR id_ = 0;
  HINSTANCE instance_ = nullptr;
  std::vector<unsigned char> extra_;
};

using WindowPtr = std::shared_ptr<Window>;

// The window an HWND names, or null (no last error set) when it does not exist or is destroyed.
WindowPtr FindWindowObject(HWND hwnd);
// Takes a window out of the table (IsWindow becomes FALSE); true if it was there.
bool RemoveWindowObject(HWND hwnd);

// Calls the window's current procedure.
LRESULT CallProcedure(Window& w, UINT msg, WPARAM wParam, LPARAM lParam);

}  // namespace kel::win
