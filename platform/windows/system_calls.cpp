#include "system_calls.hpp"

namespace brisol {

win32_calls win32 = {
    .CreateFileW = ::CreateFileW,
    .CloseHandle = ::CloseHandle,
    .GetStdHandle = ::GetStdHandle,
    .GetFileType = ::GetFileType,
    .GetFileInformationByHandle = ::GetFileInformationByHandle,
    .GetFileInformationByHandleEx = ::GetFileInformationByHandleEx,
    .SetFileInformationByHandle = ::SetFileInformationByHandle,
    .NtCreateFile = ::NtCreateFile,
    .NtSetInformationFile = ::NtSetInformationFile,
    .LockFileEx = ::LockFileEx,
    .UnlockFileEx = ::UnlockFileEx,
    .ReadFile = ::ReadFile,
    .WriteFile = ::WriteFile,
    .SetEndOfFile = ::SetEndOfFile,
    .FlushFileBuffers = ::FlushFileBuffers,
    .GetConsoleMode = ::GetConsoleMode,
    .ReadConsoleW = ::ReadConsoleW,
    .WriteConsoleW = ::WriteConsoleW,
    .SetConsoleCtrlHandler = ::SetConsoleCtrlHandler,
    .GetFullPathNameW = ::GetFullPathNameW,
    .GetFinalPathNameByHandleW = ::GetFinalPathNameByHandleW,
    .FindFirstFileW = ::FindFirstFileW,
    .FindClose = ::FindClose,
    .GetDriveTypeW = ::GetDriveTypeW,
    .GetVolumeInformationByHandleW = ::GetVolumeInformationByHandleW,
    .GetFileAttributesW = ::GetFileAttributesW,
    .DeleteFileW = ::DeleteFileW,
    .GetSecurityInfo = ::GetSecurityInfo,
    .GetSecurityDescriptorControl = ::GetSecurityDescriptorControl,
};

}  // namespace brisol
