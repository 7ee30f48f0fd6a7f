// The Win32 calls of the file layer, each made through this table of function pointers, which
// points straight at the system's own functions: a test may swap in its own that fail on demand
// (system_call_faults.hpp). An entry bears its call's name, so that a call reads as the system's
// documentation spells it: win32.CreateFileW(...).
//
// Every call that asks the system about a file, a handle or the console is here. Not here: the
// calls that only compute (letter case, UTF-16 conversions, a time stamp, the process ID), hold
// or free the layer's own memory or lock, or end the process, whose failure no file shows.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

namespace brisol {

struct win32_calls {
    // Handles, and what they hold.
    decltype(&::CreateFileW) CreateFileW;
    decltype(&::CloseHandle) CloseHandle;
    decltype(&::GetStdHandle) GetStdHandle;
    decltype(&::GetFileType) GetFileType;
    decltype(&::GetFileInformationByHandle) GetFileInformationByHandle;
    decltype(&::GetFileInformationByHandleEx) GetFileInformationByHandleEx;
    decltype(&::SetFileInformationByHandle) SetFileInformationByHandle;
    // Transfers.
    decltype(&::ReadFile) ReadFile;
    decltype(&::WriteFile) WriteFile;
    decltype(&::SetEndOfFile) SetEndOfFile;
    decltype(&::FlushFileBuffers) FlushFileBuffers;
    // The console.
    decltype(&::GetConsoleMode) GetConsoleMode;
    decltype(&::ReadConsoleW) ReadConsoleW;
    decltype(&::WriteConsoleW) WriteConsoleW;
    decltype(&::SetConsoleCtrlHandler) SetConsoleCtrlHandler;
    // Names.
    decltype(&::GetFullPathNameW) GetFullPathNameW;
    decltype(&::GetFinalPathNameByHandleW) GetFinalPathNameByHandleW;
    decltype(&::FindFirstFileW) FindFirstFileW;
    decltype(&::FindClose) FindClose;
    decltype(&::GetDriveTypeW) GetDriveTypeW;
    decltype(&::GetFileAttributesW) GetFileAttributesW;
    decltype(&::DeleteFileW) DeleteFileW;
    // Access rules.
    decltype(&::GetSecurityInfo) GetSecurityInfo;
    decltype(&::GetSecurityDescriptorControl) GetSecurityDescriptorControl;
    decltype(&::SetSecurityInfo) SetSecurityInfo;
};

extern win32_calls win32;

}  // namespace brisol
