#include "platform/com/HResult.h"

#include <cstdio>

namespace kel {
namespace {

// One known code. In kResults the value is the whole HRESULT as unsigned bits, in kSystemErrors
// just the system error number, so the two tables cannot be searched with the same key. Both
// strings are literals and live as long as the program, which lets HResultName return its pointer
// directly.
struct Entry {
  std::uint32_t value;
  const char* name;
  const char* message;
};

// Builds an Entry from a constant and its message. #name takes the constant's spelling as written
// at the place of use, so the name in the table cannot drift from the code it stands for. The cast
// is there because failure codes are negative as HRESULTs, and a brace initializer refuses to
// convert a negative constant to an unsigned field implicitly.
#define KEL_E(name, text) {static_cast<std::uint32_t>(name), #name, text}

// COM and OLE codes. Where two names share a value the first listed wins (the kit's connection-point codes
// before the self-registration ones that reuse their numbers).
constexpr Entry kResults[] = {
    KEL_E(S_OK, "The operation completed successfully."),
    KEL_E(S_FALSE, "The operation completed with a negative or partial result."),
    KEL_E(E_NOTIMPL, "The method is not implemented."),
    KEL_E(E_NOINTERFACE, "The object does not support the requested interface."),
    KEL_E(E_POINTER, "A required pointer was null."),
    KEL_E(E_ABORT, "The operation was aborted."),
    KEL_E(E_FAIL, "Unspecified failure."),
    KEL_E(E_UNEXPECTED, "An unexpected failure occurred."),
    KEL_E(E_ACCESSDENIED, "Access was denied."),
    KEL_E(E_HANDLE, "The handle is not valid."),
    KEL_E(E_OUTOFMEMORY, "Not enough memory to complete the operation."),
    KEL_E(E_INVALIDARG, "One or more arguments are not valid."),
    KEL_E(CLASS_E_NOAGGREGATION, "The class does not support aggregation."),
    KEL_E(CLASS_E_CLASSNOTAVAILABLE, "The class object cannot provide the requested class."),
    KEL_E(REGDB_E_READREGDB, "Could not read from the registry."),
    KEL_E(REGDB_E_WRITEREGDB, "Could not write to the registry."),
    KEL_E(REGDB_E_KEYMISSING, "A registry key is missing."),
    KEL_E(REGDB_E_INVALIDVALUE, "A registry value is not valid."),
    KEL_E(REGDB_E_CLASSNOTREG, "The class is not registered."),
    KEL_E(REGDB_E_IIDNOTREG, "The interface is not registered."),
    KEL_E(CONNECT_E_NOCONNECTION, "There is no connection for this cookie."),
    KEL_E(CONNECT_E_ADVISELIMIT, "The connection point has reached its limit of connections."),
    KEL_E(CONNECT_E_CANNOTCONNECT, "The sink does not support the interface the connection point needs."),
    KEL_E(CONNECT_E_OVERRIDDEN, "The connection point is overridden."),
    KEL_E(SELFREG_E_TYPELIB, "The type library could not be registered."),
    KEL_E(SELFREG_E_CLASS, "The classes could not be registered."),
    KEL_E(MK_S_REDUCED_TO_SELF, "The moniker reduced to itself."),
    KEL_E(MK_S_US, "The moniker is the same as the other moniker."),
    KEL_E(MK_E_CONNECTMANUALLY, "The object must be connected manually."),
    KEL_E(MK_E_EXCEEDEDDEADLINE, "The binding deadline was exceeded."),
    KEL_E(MK_E_NEEDGENERIC, "A generic composite moniker is needed."),
    KEL_E(MK_E_UNAVAILABLE, "The operation is not available."),
    KEL_E(MK_E_SYNTAX, "The display name is not valid."),
    KEL_E(MK_E_NOOBJECT, "The object named by the moniker cannot be found."),
    KEL_E(MK_E_INVALIDEXTENSION, "The file name extension is not valid."),
    KEL_E(MK_E_NOTBINDABLE, "The moniker cannot be bound."),
    KEL_E(MK_E_NOTBOUND, "The moniker is not bound."),
    KEL_E(MK_E_NOINVERSE, "The moniker has no inverse."),
    KEL_E(MK_E_NOSTORAGE, "The object has no storage."),
    KEL_E(MK_E_NOPREFIX, "The monikers have no common prefix."),
    KEL_E(CO_E_NOTINITIALIZED, "COM has not been initialized on this thread."),
    KEL_E(CO_E_ALREADYINITIALIZED, "COM is already initialized on this thread."),
    KEL_E(CO_E_CLASSSTRING, "The class identifier text is not valid."),
    KEL_E(CO_E_IIDSTRING, "The interface identifier text is not valid."),
    KEL_E(CO_E_APPNOTFOUND, "The application was not found."),
    KEL_E(CO_E_DLLNOTFOUND, "The component library was not found."),
    KEL_E(CO_E_ERRORINDLL, "The component library is not usable."),
    KEL_E(CO_E_OBJNOTCONNECTED, "The object is not connected to its server."),
    KEL_E(CO_E_SERVER_EXEC_FAILURE, "The server could not be started."),
    KEL_E(RPC_E_CHANGED_MODE, "The thread is already in an apartment of the other model."),
    KEL_E(RPC_E_WRONG_THREAD, "The interface was used from a thread it does not belong to."),
    KEL_E(RPC_E_DISCONNECTED, "The object has disconnected from its clients."),
    KEL_E(RPC_E_INVALID_DATA, "The call's data could not be read: its values do not match the method."),
    KEL_E(RPC_E_TIMEOUT, "No answer came within the call's time limit."),
    KEL_E(CO_E_SERVER_STOPPING, "The server is stopping: ask again, the next instance answers."),
    KEL_E(RPC_E_SERVERFAULT, "The server failed while handling the call."),
    KEL_E(RPC_E_TOO_LATE, "Security settings can no longer be changed."),
    KEL_E(RPC_E_ACCESS_DENIED, "The caller is not allowed to make this call."),
    KEL_E(DISP_E_UNKNOWNINTERFACE, "The interface identifier passed to Invoke is not known."),
    KEL_E(DISP_E_MEMBERNOTFOUND, "The member was not found."),
    KEL_E(DISP_E_PARAMNOTFOUND, "A named parameter was not found."),
    KEL_E(DISP_E_TYPEMISMATCH, "A value has the wrong type."),
    KEL_E(DISP_E_UNKNOWNNAME, "The name is not known."),
    KEL_E(DISP_E_NONAMEDARGS, "The member does not take named arguments."),
    KEL_E(DISP_E_BADVARTYPE, "The variant type is not valid."),
    KEL_E(DISP_E_EXCEPTION, "The member raised an exception."),
    KEL_E(DISP_E_OVERFLOW, "The value is out of range for the target type."),
    KEL_E(DISP_E_BADINDEX, "The index is out of range."),
    KEL_E(DISP_E_BADPARAMCOUNT, "The number of arguments is wrong."),
    KEL_E(DISP_E_PARAMNOTOPTIONAL, "A required argument was omitted."),
    KEL_E(TYPE_E_LIBNOTREGISTERED, "The type library is not registered."),
    KEL_E(TYPE_E_ELEMENTNOTFOUND, "The element was not found in the type library."),
    KEL_E(TYPE_E_CANTLOADLIBRARY, "The type library could not be loaded."),
    KEL_E(STG_E_INVALIDFUNCTION, "The stream operation is not valid."),
    KEL_E(STG_E_ACCESSDENIED, "Access to the stream was denied."),
    KEL_E(STG_E_INSUFFICIENTMEMORY, "Not enough memory for the stream."),
    KEL_E(STG_E_INVALIDPOINTER, "A stream pointer is not valid."),
    KEL_E(STG_E_SEEKERROR, "The stream could not seek."),
    KEL_E(STG_E_WRITEFAULT, "The stream could not be written."),
    KEL_E(STG_E_READFAULT, "The stream could not be read to the end."),
    KEL_E(STG_E_INVALIDPARAMETER, "A stream argument is not valid."),
    KEL_E(STG_E_MEDIUMFULL, "There is no room left for the stream."),
    KEL_E(STG_E_INVALIDHEADER, "The stream header is not valid."),
};

// System errors, reached as 0x8007xxxx.
constexpr Entry kSystemErrors[] = {
    KEL_E(ERROR_SUCCESS, "The operation completed successfully."),
    KEL_E(ERROR_INVALID_FUNCTION, "The function is not valid."),
    KEL_E(ERROR_FILE_NOT_FOUND, "The file was not found."),
    KEL_E(ERROR_PATH_NOT_FOUND, "The path was not found."),
    KEL_E(ERROR_TOO_MANY_OPEN_FILES, "Too many files are open."),
    KEL_E(ERROR_ACCESS_DENIED, "Access was denied."),
    KEL_E(ERROR_INVALID_HANDLE, "The handle is not valid."),
    KEL_E(ERROR_NOT_ENOUGH_MEMORY, "Not enough memory to complete the operation."),
    KEL_E(ERROR_BAD_FORMAT, "The file has a format that cannot be used."),
    KEL_E(ERROR_INVALID_DATA, "The data is not valid."),
    KEL_E(ERROR_OUTOFMEMORY, "Not enough memory to complete the operation."),
    KEL_E(ERROR_WRITE_FAULT, "The device could not be written."),
    KEL_E(ERROR_READ_FAULT, "The device could not be read."),
    KEL_E(ERROR_GEN_FAILURE, "A device attached to the system is not working."),
    KEL_E(ERROR_SHARING_VIOLATION, "The file is in use by another process."),
    KEL_E(ERROR_HANDLE_EOF, "The end of the file was reached."),
    KEL_E(ERROR_NOT_SUPPORTED, "The request is not supported."),
    KEL_E(ERROR_BAD_NETPATH, "The network path was not found."),
    KEL_E(ERROR_FILE_EXISTS, "The file already exists."),
    KEL_E(ERROR_INVALID_PARAMETER, "A parameter is not valid."),
    KEL_E(ERROR_BROKEN_PIPE, "The pipe has been ended."),
    KEL_E(ERROR_DISK_FULL, "There is not enough space on the disk."),
    KEL_E(ERROR_SEM_TIMEOUT, "The semaphore wait timed out."),
    KEL_E(ERROR_INSUFFICIENT_BUFFER, "The buffer is too small."),
    KEL_E(ERROR_INVALID_NAME, "The name is not valid."),
    KEL_E(ERROR_MOD_NOT_FOUND, "The module was not found."),
    KEL_E(ERROR_PROC_NOT_FOUND, "The procedure was not found in the module."),
    KEL_E(ERROR_BAD_PATHNAME, "The path name is not valid."),
    KEL_E(ERROR_ALREADY_EXISTS, "The object already exists."),
    KEL_E(ERROR_FILE_TOO_LARGE, "The file would grow past the file size limit."),
    KEL_E(ERROR_PIPE_BUSY, "All pipe instances are busy."),
    KEL_E(ERROR_NO_DATA, "The pipe is being closed."),
    KEL_E(ERROR_PIPE_NOT_CONNECTED, "No process is on the other end of the pipe."),
    KEL_E(ERROR_MORE_DATA, "More data is available than the buffer holds."),
    KEL_E(ERROR_NO_MORE_ITEMS, "There are no more items."),
    KEL_E(ERROR_TOO_MANY_POSTS, "The semaphore cannot be released beyond its maximum count."),
    KEL_E(ERROR_PIPE_CONNECTED, "A client is already connected to the pipe."),
    KEL_E(ERROR_OPERATION_ABORTED, "The operation was aborted."),
    KEL_E(ERROR_IO_PENDING, "The operation is in progress."),
    KEL_E(ERROR_BADDB, "The registry database is damaged."),
    KEL_E(ERROR_BADKEY, "The registry key is not valid."),
    KEL_E(ERROR_CANTOPEN, "The registry key could not be opened."),
    KEL_E(ERROR_CANTREAD, "The registry key could not be read."),
    KEL_E(ERROR_CANTWRITE, "The registry key could not be written."),
    KEL_E(ERROR_KEY_DELETED, "The registry key has been deleted."),
    KEL_E(ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."),
    KEL_E(ERROR_CANCELLED, "The operation was cancelled."),
    KEL_E(ERROR_INVALID_WINDOW_HANDLE, "The window handle is not valid."),
    KEL_E(ERROR_CANNOT_FIND_WND_CLASS, "The window class was not found."),
    KEL_E(ERROR_CLASS_ALREADY_EXISTS, "The window class already exists."),
    KEL_E(ERROR_CLASS_DOES_NOT_EXIST, "The window class does not exist."),
    KEL_E(ERROR_CLASS_HAS_WINDOWS, "The window class still has open windows."),
    KEL_E(ERROR_INVALID_THREAD_ID, "The thread identifier is not valid."),
    KEL_E(ERROR_TIMEOUT, "The operation timed out."),
    KEL_E(ERROR_UNSUPPORTED_TYPE, "The data type is not supported."),
    KEL_E(RPC_S_SERVER_UNAVAILABLE, "The server is unavailable."),
};

#undef KEL_E

// Looks a code up in order, first as a complete HRESULT and then, for 0x8007xxxx, as a system
// error. The order decides the name: E_INVALIDARG is 0x80070057, which is also system error 87,
// ERROR_INVALID_PARAMETER, and the COM entry is found first. 0x80070002 has no entry in the first
// table and so ends up at ERROR_FILE_NOT_FOUND. Returns null when neither table knows the code;
// the entry otherwise belongs to the static table and must not be freed.
const Entry* Find(HRESULT hr) {
  // Compared as unsigned bits, matching the type of Entry::value and keeping the masks below free
  // of sign extension.
  auto value = static_cast<std::uint32_t>(hr);
  for (const Entry& e : kResults) {
    if (e.value == value) return &e;
  }
  // The upper half 0x8007 marks a failure that wraps a system error; the lower 16 bits carry its
  // number. Other codes skip the second table, since their lower half could equal a system error
  // number by chance.
  if ((value & 0xFFFF0000u) == 0x80070000u) {
    for (const Entry& e : kSystemErrors) {
      // Zero is excluded because 0x80070000 is a failure code, yet its lower half would match
      // ERROR_SUCCESS and be described as a success. It is treated as unknown instead and reads
      // "System error 0."
      if (e.value != 0 && e.value == (value & 0xFFFFu)) return &e;
    }
  }
  return nullptr;
}

}  // namespace

// Gives an empty string, not null, for an unknown code, so the result can be printed or
// dereferenced without a check. DescribeHResult relies on this when it tests the first character.
const char* HResultName(HRESULT hr) {
  const Entry* e = Find(hr);
  return e ? e->name : "";
}

// Uses the table's sentence if there is one and otherwise composes one from the number, so the
// result is not empty even for a code nobody listed.
std::string HResultMessage(HRESULT hr) {
  if (const Entry* e = Find(hr)) return e->message;
  // Large enough for each fallback below: the longest, "Success code 0x" with eight digits and a
  // period, takes 24 characters and a terminator.
  char text[64];
  auto value = static_cast<std::uint32_t>(hr);
  if ((value & 0xFFFF0000u) == 0x80070000u) {
    // System errors are shown in decimal, the way they are usually listed: 0x8007270F becomes
    // "System error 9999."
    std::snprintf(text, sizeof text, "System error %u.", static_cast<unsigned>(value & 0xFFFFu));
  } else {
    // Other codes stay in hexadecimal, where the facility and code parts remain readable. The sign
    // bit picks the wording, so an unlisted code such as 0x00041234 is called a success code,
    // while 0x80001234 is called an error.
    std::snprintf(text, sizeof text, "%s 0x%08X.", SUCCEEDED(hr) ? "Success code" : "Error", value);
  }
  return text;
}

// Produces "number name: message", as in "0x80004003 E_POINTER: A required pointer was null." The
// number always comes first, so the exact code survives even where several codes share a sentence,
// as E_ACCESSDENIED and STG_E_ACCESSDENIED nearly do.
std::string DescribeHResult(HRESULT hr) {
  // Needs 11 characters: "0x", eight digits and the terminator.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<std::uint32_t>(hr));
  std::string text = code;
  const char* name = HResultName(hr);
  // Without a name the space is left out too, so an unknown code reads "0x80001234: Error
  // 0x80001234."
  if (*name) {
    text += ' ';
    text += name;
  }
  text += ": ";
  text += HResultMessage(hr);
  return text;
}

}  // namespace kel
