// The Win32 calls of the file layer, each made through this table of function pointers, which
// points straight at the system's own functions: a test may swap in its own that fail on demand
// (system_call_faults.hpp). An entry bears its call's name, so that a call reads as the system's
// documentation spells it: win32.CreateFileW(...). Two are ntdll's rather than Win32's:
// NtCreateFile and NtSetInformationFile open, make and rename a file by its name in a folder given
// by a handle, which no Win32 call does.
//
// Every call that asks the system about a file, a handle or the console is here. Not here: the
// calls that only compute (letter case, UTF-16 conversions, a time stamp, the process ID), hold
// or free the layer's own memory or lock, or end the process, whose failure no file shows.
#pragma once

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <winternl.h>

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
    // Files opened, made and renamed in a folder given by its handle.
    decltype(&::NtCreateFile) NtCreateFile;
    decltype(&::NtSetInformationFile) NtSetInformationFile;
    // Byte-range locks, which show whether two handles hold one file.
    decltype(&::LockFileEx) LockFileEx;
    decltype(&::UnlockFileEx) UnlockFileEx;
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
    decltype(&::GetVolumeInformationByHandleW) GetVolumeInformationByHandleW;
    decltype(&::GetFileAttributesW) GetFileAttributesW;
    decltype(&::DeleteFileW) DeleteFileW;
    // Access rules.
    decltype(&::GetSecurityInfo) GetSecurityInfo;
    decltype(&::GetSecurityDescriptorControl) GetSecurityDescriptorControl;
};

extern win32_calls win32;

}  // namespace brisol
