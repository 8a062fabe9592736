/*
 * Keeps one last-error value per thread and translates errno values into Windows error numbers.
 * Failing layer calls go through Fail or FailWithErrno, which store the number and return FALSE in
 * one step; nothing here clears the value on success.
 */
#include "platform/win/LastError.h"

#include <cerrno>

#include "platform/win/WinError.h"

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

namespace kel::win {

DWORD ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    // A refused connection means that nobody listens at the address, which is reported like a name
    // that does not exist.
    case ENOENT: case ECONNREFUSED: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: case ECONNRESET: return ERROR_BROKEN_PIPE;
    case ENOSPC: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case EAGAIN: return ERROR_PIPE_BUSY;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
  }
}

// Takes errno as an argument, so a caller that cleans up first must save it beforehand.
BOOL FailWithErrno(int err) {
  SetLastError(ErrorFromErrno(err));
  return FALSE;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace kel::win
