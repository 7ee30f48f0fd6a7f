// Faults on demand in the Win32 calls of the file layer: each entry of its table (win32) swapped
// for one that counts its calls and makes the planned one fail as the system's own would: the
// error set for GetLastError (or, for the security calls, returned, and for ntdll's calls returned
// as the NTSTATUS that stands for it), and the call's failure value returned, with nothing done. A
// close fails having closed, as a handle is gone whatever CloseHandle reports. A short transfer
// moves half of what it was asked, at least one byte or character.
#include "system_call_faults.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "system_calls.hpp"

namespace brisol {

namespace {

// How a call tells its failure.
enum class fails_by {
    false_result,        // FALSE, or 0 for a count, a type or a length; the error for GetLastError
    invalid_handle,      // INVALID_HANDLE_VALUE; the error for GetLastError
    invalid_attributes,  // INVALID_FILE_ATTRIBUTES; the error for GetLastError
    error_result,        // the error itself
    status_result,       // the NTSTATUS of the error
    closing,             // FALSE once the handle is closed; the error for GetLastError
};

// The system's own functions, as the table held them before it was first swapped.
win32_calls system_functions{};
bool swapped = false;

struct entry_state {
    std::atomic<unsigned> made{0};
    std::vector<system_call_fault> planned;
};

// Planned before a run, read by the calls of that run, on any thread.
std::mutex plans;

template <auto member>
entry_state state_of{};

// The fault planned for the call about to be made, if any.
template <auto member>
std::optional<system_call_fault> fault_now() {
    entry_state& state = state_of<member>;
    const unsigned nth = state.made.fetch_add(1) + 1;
    const std::lock_guard<std::mutex> lock(plans);
    for (const system_call_fault& fault : state.planned) {
        if (fault.nth == nth) {
            return fault;
        }
    }
    return std::nullopt;
}

// The NTSTATUS that ntdll's calls return for what Win32 reports as `error`.
NTSTATUS status_of(unsigned long error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
            return static_cast<NTSTATUS>(0xC0000022);
        case ERROR_DISK_FULL:
            return static_cast<NTSTATUS>(0xC000007F);
        case ERROR_SHARING_VIOLATION:
            return static_cast<NTSTATUS>(0xC0000043);
        case ERROR_FILE_EXISTS:
            return static_cast<NTSTATUS>(0xC0000035);  // STATUS_OBJECT_NAME_COLLISION
        default:
            return static_cast<NTSTATUS>(0xC0000001);  // STATUS_UNSUCCESSFUL
    }
}

template <typename Result>
Result failure_result(fails_by how, unsigned long error) {
    if constexpr (std::is_pointer_v<Result>) {
        return INVALID_HANDLE_VALUE;
    } else if (how == fails_by::invalid_attributes) {
        return INVALID_FILE_ATTRIBUTES;
    } else if (how == fails_by::error_result) {
        return static_cast<Result>(error);
    } else if (how == fails_by::status_result) {
        return static_cast<Result>(status_of(error));
    } else {
        return 0;
    }
}

template <auto member, fails_by how>
struct counted;

template <typename Result, typename... Arguments, Result (*win32_calls::*member)(Arguments...),
          fails_by how>
struct counted<member, how> {
    static Result WINAPI call(Arguments... arguments) {
        const std::optional<system_call_fault> fault = fault_now<member>();
        if (!fault || fault->failure != call_failure::error) {
            return (system_functions.*member)(arguments...);
        }
        if (how == fails_by::closing) {
            (system_functions.*member)(arguments...);
        }
        if (how != fails_by::error_result && how != fails_by::status_result) {
            ::SetLastError(static_cast<DWORD>(fault->error));
        }
        return failure_result<Result>(how, fault->error);
    }
};

// ReadFile, WriteFile, ReadConsoleW, WriteConsoleW: (handle, buffer, size, count moved, ...).
template <auto member>
struct counted_transfer;

template <typename Result, typename Buffer, typename Last,
          Result (*win32_calls::*member)(HANDLE, Buffer, DWORD, LPDWORD, Last)>
struct counted_transfer<member> {
    static Result WINAPI call(HANDLE handle, Buffer buffer, DWORD size, LPDWORD moved, Last last) {
        const std::optional<system_call_fault> fault = fault_now<member>();
        if (fault && fault->failure == call_failure::error) {
            ::SetLastError(static_cast<DWORD>(fault->error));
            return FALSE;
        }
        if (fault) {
            size = std::max<DWORD>(size / 2, std::min<DWORD>(size, 1));
        }
        return (system_functions.*member)(handle, buffer, size, moved, last);
    }
};

struct entry_info {
    const char* name;
    bool moves_bytes;
    entry_state* state;
    void (*install)();
};

template <auto member, fails_by how>
entry_info entry(const char* name) {
    return {name, false, &state_of<member>, [] { win32.*member = &counted<member, how>::call; }};
}

template <auto member>
entry_info transfer(const char* name) {
    return {name, true, &state_of<member>, [] { win32.*member = &counted_transfer<member>::call; }};
}

using calls = win32_calls;
using enum fails_by;

// One row per entry of the table.
const entry_info entries[] = {
    entry<&calls::CreateFileW, invalid_handle>("CreateFileW"),
    entry<&calls::CloseHandle, closing>("CloseHandle"),
    entry<&calls::GetStdHandle, invalid_handle>("GetStdHandle"),
    entry<&calls::GetFileType, false_result>("GetFileType"),
    entry<&calls::GetFileInformationByHandle, false_result>("GetFileInformationByHandle"),
    entry<&calls::GetFileInformationByHandleEx, false_result>("GetFileInformationByHandleEx"),
    entry<&calls::SetFileInformationByHandle, false_result>("SetFileInformationByHandle"),
    entry<&calls::NtCreateFile, status_result>("NtCreateFile"),
    entry<&calls::NtSetInformationFile, status_result>("NtSetInformationFile"),
    entry<&calls::LockFileEx, false_result>("LockFileEx"),
    entry<&calls::UnlockFileEx, false_result>("UnlockFileEx"),
    transfer<&calls::ReadFile>("ReadFile"),
    transfer<&calls::WriteFile>("WriteFile"),
    entry<&calls::SetEndOfFile, false_result>("SetEndOfFile"),
    entry<&calls::FlushFileBuffers, false_result>("FlushFileBuffers"),
    entry<&calls::GetConsoleMode, false_result>("GetConsoleMode"),
    transfer<&calls::ReadConsoleW>("ReadConsoleW"),
    transfer<&calls::WriteConsoleW>("WriteConsoleW"),
    entry<&calls::SetConsoleCtrlHandler, false_result>("SetConsoleCtrlHandler"),
    entry<&calls::GetFullPathNameW, false_result>("GetFullPathNameW"),
    entry<&calls::GetFinalPathNameByHandleW, false_result>("GetFinalPathNameByHandleW"),
    entry<&calls::FindFirstFileW, invalid_handle>("FindFirstFileW"),
    entry<&calls::FindClose, closing>("FindClose"),
    entry<&calls::GetDriveTypeW, false_result>("GetDriveTypeW"),
    entry<&calls::GetVolumeInformationByHandleW, false_result>("GetVolumeInformationByHandleW"),
    entry<&calls::GetFileAttributesW, invalid_attributes>("GetFileAttributesW"),
    entry<&calls::DeleteFileW, false_result>("DeleteFileW"),
    entry<&calls::GetSecurityInfo, error_result>("GetSecurityInfo"),
    entry<&calls::GetSecurityDescriptorControl, false_result>("GetSecurityDescriptorControl"),
};

const entry_info* find_entry(const std::string& call) {
    const auto found = std::find_if(std::begin(entries), std::end(entries),
                                    [&call](const entry_info& e) { return call == e.name; });
    return found == std::end(entries) ? nullptr : found;
}

}  // namespace

std::vector<std::string> system_call_names() {
    std::vector<std::string> names;
    for (const entry_info& e : entries) {
        names.emplace_back(e.name);
    }
    return names;
}

bool system_call_moves_bytes(const std::string& call) {
    const entry_info* found = find_entry(call);
    return found != nullptr && found->moves_bytes;
}

void reset_system_call_faults() {
    const std::lock_guard<std::mutex> lock(plans);
    if (!swapped) {
        system_functions = win32;
        swapped = true;
    }
    for (const entry_info& e : entries) {
        e.state->made = 0;
        e.state->planned.clear();
        e.install();
    }
}

// A name that is no entry plans nothing, and the walk that names it finds no call to fail.
void plan_system_call_fault(const system_call_fault& fault) {
    const std::lock_guard<std::mutex> lock(plans);
    if (const entry_info* found = find_entry(fault.call)) {
        found->state->planned.push_back(fault);
    }
}

unsigned system_calls_made(const std::string& call) {
    const entry_info* found = find_entry(call);
    return found == nullptr ? 0 : found->state->made.load();
}

void end_system_call_faults() {
    const std::lock_guard<std::mutex> lock(plans);
    if (swapped) {
        win32 = system_functions;
    }
}

}  // namespace brisol
