/*
 * Keeps the process's window classes and windows, and runs the procedure calls that create and
 * destroy a window. A class is registered under its folded name; creating a window finds the
 * class, ties the new object to the calling thread's queue, enters it in the handle table and only
 * then sends the creation messages. Later calls turn the HWND back into a shared reference, which
 * keeps the object alive while they use it. The class table, the handle table and each window's
 * fields have separate locks, and none of them is held while a procedure runs.
 */
#include "platform/win/Window.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <unordered_map>

#include "platform/win/internal/GenerationTable.h"
#include "platform/win/LastError.h"
#include "platform/win/Text.h"
#include "platform/win/Thread.h"
#include "platform/win/internal/ThreadQueue.h"
#include "platform/win/WinError.h"
#include "platform/win/internal/WindowObject.h"

namespace kel::win {

struct WindowClass {
  // The folded name, identical to the key in ClassTable, so Unregister can erase by it even when
  // given an atom.
  std::u16string name;
  ATOM atom = 0;
  WNDPROC proc = nullptr;
  int wndExtra = 0;
  // Counts Window objects, from constructor to destructor, and blocks Unregister while above 0.
  std::atomic<int> windows{0};
};

namespace {

// Class names are compared without regard to case, the layer's one way of doing so.
std::u16string FoldName(LPCWSTR name) { return kel::FoldCase(name); }

// True for null as well, so callers that must tell null from an atom test for it first.
bool IsAtom(LPCWSTR name) { return reinterpret_cast<ULONG_PTR>(name) <= 0xFFFF; }

class ClassTable {
 public:
  ATOM Register(LPCWSTR name, WNDPROC proc, int wndExtra) {
    // IsAtom comes before *name because an atom is a small number in a pointer's place and must
    // not be dereferenced.
    if (!name || IsAtom(name) || !*name || !proc || wndExtra < 0) {
      Fail(ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::u16string key = FoldName(name);
    std::lock_guard g(mutex_);
    if (byName_.count(key)) {
      Fail(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
    auto c = std::make_shared<WindowClass>();
    c->name = key;
    c->atom = nextAtom_++;
    c->proc = proc;
    c->wndExtra = wndExtra;
    byName_[key] = c;
    return c->atom;
  }

  // Takes a name or an atom made with MAKEINTATOM; atoms need a walk over all classes. Sets no
  // last error, as each caller reports its own. The shared pointer stays valid even if the class
  // is unregistered meanwhile.
  std::shared_ptr<WindowClass> Find(LPCWSTR name) {
    if (!name) return nullptr;
    std::lock_guard g(mutex_);
    if (IsAtom(name)) {
      const auto atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
      for (auto& [k, c] : byName_) {
        if (c->atom == atom) return c;
      }
      return nullptr;
    }
    auto it = byName_.find(FoldName(name));
    return it == byName_.end() ? nullptr : it->second;
  }

  BOOL Unregister(LPCWSTR name) {
    auto c = Find(name);
    if (!c) return Fail(ERROR_CLASS_DOES_NOT_EXIST);
    if (c->windows.load() > 0) return Fail(ERROR_CLASS_HAS_WINDOWS);
    // Locked only now because Find takes this same non-recursive mutex; holding it earlier would
    // deadlock.
    std::lock_guard g(mutex_);
    byName_.erase(c->name);
    return TRUE;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::u16string, std::shared_ptr<WindowClass>> byName_;
  ATOM nextAtom_ = 0xC000;
};

ClassTable& Classes() {
  static auto* t = new ClassTable;  // never destroyed: windows may go away from thread-exit code at any time
  return *t;
}

// HWND values are shifted by 4: never null, never one of the small negative pseudo windows, never an address.
using WindowTable = GenerationTable<WindowPtr, 4>;

WindowTable& Windows() {
  static auto* t = new WindowTable;
  return *t;
}

}  // namespace

// The parameter c has been moved from, so proc and extra_ read through cls, which must therefore
// be declared before them. The procedure is copied per window: subclassing one leaves the class
// and its other windows alone.
Window::Window(std::shared_ptr<WindowClass> c, Ref<MessageQueue> q, DWORD tid)
    : cls(std::move(c)), queue(std::move(q)), threadId(tid), proc(cls->proc), extra_(cls->wndExtra) {
  cls->windows.fetch_add(1);
}

// Runs when the last reference goes, which can be later than DestroyWindow if another holder
// remains.
Window::~Window() { cls->windows.fetch_sub(1); }

void Window::SetCreateFields(DWORD style, DWORD exStyle, HINSTANCE instance, LONG_PTR id) {
  std::lock_guard g(fieldsLock_);
  style_ = style;
  exStyle_ = exStyle;
  instance_ = instance;
  id_ = id;
}

LONG_PTR Window::GetLong(int index, bool* ok) {
  *ok = true;
  if (index == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(proc.load());
  std::lock_guard g(fieldsLock_);
  switch (index) {
    case GWLP_USERDATA: return userData_;
    case GWL_STYLE: return style_;
    case GWL_EXSTYLE: return exStyle_;
    case GWLP_ID: return id_;
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(instance_);
    default: break;
  }
  // With 8-byte values and 16 extra bytes, offsets 0 to 8 are valid and 9 is not (9 + 8 > 16). The
  // sign test must stay first: -1 cast to size_t plus 8 wraps to 7 and would pass.
  if (index < 0 || static_cast<std::size_t>(index) + sizeof(LONG_PTR) > extra_.size()) {
    *ok = false;
    return 0;
  }
  LONG_PTR v;
  // An offset need not be aligned, hence memcpy rather than a pointer cast.
  std::memcpy(&v, extra_.data() + index, sizeof v);
  return v;
}

LONG_PTR Window::SetLong(int index, LONG_PTR value, bool* ok) {
  *ok = true;
  if (index == GWLP_WNDPROC) {
    // CallProcedure calls the pointer unchecked, so null must never be stored.
    if (!value) {
      *ok = false;
      return 0;
    }
    return reinterpret_cast<LONG_PTR>(proc.exchange(reinterpret_cast<WNDPROC>(value)));
  }
  std::lock_guard g(fieldsLock_);
  LONG_PTR* field = nullptr;
  switch (index) {
    case GWLP_USERDATA: field = &userData_; break;
    case GWL_STYLE: field = &style_; break;
    case GWL_EXSTYLE: field = &exStyle_; break;
    case GWLP_ID: field = &id_; break;
    case GWLP_HINSTANCE: {
      auto old = reinterpret_cast<LONG_PTR>(instance_);
      instance_ = reinterpret_cast<HINSTANCE>(value);
      return old;
    }
    default: break;
  }
  if (field) return std::exchange(*field, value);
  if (index < 0 || static_cast<std::size_t>(index) + sizeof(LONG_PTR) > extra_.size()) {
    *ok = false;
    return 0;
  }
  LONG_PTR old;
  std::memcpy(&old, extra_.data() + index, sizeof old);
  std::memcpy(extra_.data() + index, &value, sizeof value);
  return old;
}

WindowPtr FindWindowObject(HWND hwnd) { return Windows().Find(reinterpret_cast<std::uintptr_t>(hwnd)); }
bool RemoveWindowObject(HWND hwnd) { return Windows().Remove(reinterpret_cast<std::uintptr_t>(hwnd)) != nullptr; }

// Loads the procedure afresh for each message, so a subclassing change takes effect from the next
// one.
LRESULT CallProcedure(Window& w, UINT msg, WPARAM wParam, LPARAM lParam) {
  return w.proc.load()(w.hwnd, msg, wParam, lParam);
}

}  // namespace kel::win

using namespace kel::win;

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  if (!wc) {
    Fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Classes().Register(wc->lpszClassName, wc->lpfnWndProc, wc->cbWndExtra);
}

ATOM RegisterClassW(const WNDCLASSW* wc) {
  if (!wc) {
    Fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Classes().Register(wc->lpszClassName, wc->lpfnWndProc, wc->cbWndExtra);
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) { return Classes().Unregister(className); }

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  auto cls = Classes().Find(className);
  if (!cls) {
    Fail(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  // HWND_MESSAGE is a pseudo value that the table would not find, so it is let through by name.
  if (parent && parent != HWND_MESSAGE && !FindWindowObject(parent)) {
    Fail(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  MessageQueue& q = EnsureQueue();
  auto w = std::make_shared<Window>(cls, Ref<MessageQueue>::Share(&q), GetCurrentThreadId());
  w->SetCreateFields(style, exStyle, instance, reinterpret_cast<LONG_PTR>(menu));
  // The first window gets ((1 << 20) | 1) << 4 = 0x1000010; once its slot is reused the generation
  // is 2 and the value 0x2000010. 0 means the table is full.
  HWND hwnd = reinterpret_cast<HWND>(Windows().Insert(w));
  if (!hwnd) {
    Fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Must precede the first message, since CallProcedure passes w.hwnd to the procedure.
  w->hwnd = hwnd;
  q.AddWindow(w);

  // Follows the member order of CREATESTRUCTW, with height before width and y before x. It lives
  // on this stack frame, so a procedure must not keep the pointer.
  CREATESTRUCTW cs{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style), windowName,
                   className, exStyle};
  if (!CallProcedure(*w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    DestroyWindow(hwnd);
    Fail(ERROR_GEN_FAILURE);  // the procedure refused; say so rather than leave a stale "success"
    return nullptr;
  }
  if (CallProcedure(*w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(hwnd);
    // Set after DestroyWindow, whose messages run the procedure and could change the last error.
    Fail(ERROR_GEN_FAILURE);
    return nullptr;
  }
  return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  WindowPtr w = FindWindowObject(hwnd);
  if (!w) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  if (w->threadId != GetCurrentThreadId()) return Fail(ERROR_ACCESS_DENIED);
  if (w->destroying) return TRUE;  // DestroyWindow again from inside WM_DESTROY
  w->destroying = true;
  CallProcedure(*w, WM_DESTROY, 0, 0);
  CallProcedure(*w, WM_NCDESTROY, 0, 0);
  // Comes after both messages so the procedure can still use the HWND in them; the local w keeps
  // the object alive for the queue call below.
  RemoveWindowObject(hwnd);
  w->queue->OnWindowDestroyed(w.get());
  return TRUE;
}

BOOL IsWindow(HWND hwnd) { return FindWindowObject(hwnd) != nullptr; }

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
  WindowPtr w = FindWindowObject(hwnd);
  if (!w) {
    Fail(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (processId) *processId = static_cast<DWORD>(getpid());
  return w->threadId;
}

LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM, LPARAM) {
  switch (msg) {
    // Creation fails on 0 here, whereas WM_CREATE may fall to the default because only -1 refuses
    // it.
    case WM_NCCREATE: return TRUE;
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    default: return 0;
  }
}

// Lets a subclassing procedure pass a message on to the one SetWindowLongPtrW returned; hwnd is
// not checked.
LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, msg, wParam, lParam) : 0;
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  WindowPtr w = FindWindowObject(hwnd);
  if (!w) {
    Fail(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  bool ok;
  LONG_PTR old = w->SetLong(index, value, &ok);
  if (!ok) {
    Fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);  // a previous value of 0 is told apart from failure by the last error
  return old;
}

// Leaves the last error alone on success, so a caller who must tell a stored 0 from failure clears
// it beforehand.
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  WindowPtr w = FindWindowObject(hwnd);
  if (!w) {
    Fail(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  bool ok;
  LONG_PTR v = w->GetLong(index, &ok);
  if (!ok) Fail(ERROR_INVALID_PARAMETER);
  return v;
}
