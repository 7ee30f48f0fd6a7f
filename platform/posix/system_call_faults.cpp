// Faults on demand in the POSIX layer's system calls (system_call_faults.hpp), for tests: from the
// first reset on, every entry of the table points at a counting wrapper of its own, which makes the
// call it was planned for fail and passes every other call to the system's function. The count is
// atomic, so the thread that writes behind counts with the caller's; the plans are made while no
// run is going on, and only read during one. Of two faults planned for one call, the first
// planned is made.
#include "system_call_faults.hpp"

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "system_calls.hpp"

namespace brisol {

using posix::sys;
using posix::system_call_table;

namespace {

// The table as the program has it: what every wrapper calls.
system_call_table original{};
bool counting = false;

struct planned_fault {
    unsigned nth;
    call_failure failure;
    unsigned long error;
};

struct entry_record {
    std::atomic<unsigned> made{0};
    std::vector<planned_fault> faults;

    const planned_fault* fault_at(unsigned nth) const {
        for (const planned_fault& fault : faults) {
            if (fault.nth == nth) {
                return &fault;
            }
        }
        return nullptr;
    }
};

// Whether two entries of the table are one, whatever their types.
template <auto one, auto other>
constexpr bool is = false;
template <auto entry>
constexpr bool is<entry, entry> = true;

template <auto entry>
struct counted;

template <typename Result, typename... Arguments, Result (*system_call_table::*entry)(Arguments...)>
struct counted<entry> {
    static inline entry_record record{};

    static Result call(Arguments... arguments) {
        const auto system_call = original.*entry;
        const planned_fault* const fault = record.fault_at(record.made.fetch_add(1) + 1);
        if (fault == nullptr) {
            return system_call(arguments...);
        }
        if (fault->failure == call_failure::short_transfer) {
            if constexpr (is<entry, &system_call_table::read> ||
                          is<entry, &system_call_table::write>) {
                return shortened(system_call, arguments...);
            } else {
                return system_call(arguments...);
            }
        }
        const int error = static_cast<int>(fault->error);
        if constexpr (is<entry, &system_call_table::pthread_create>) {
            return error;
        } else if constexpr (is<entry, &system_call_table::mmap>) {
            errno = error;
            return MAP_FAILED;
        } else if constexpr (is<entry, &system_call_table::close>) {
            // Linux closes the descriptor whatever close reports.
            system_call(arguments...);
            errno = error;
            return -1;
        } else {
            errno = error;
            return -1;
        }
    }

    // Half of what was asked, where that is at least a byte.
    template <typename Bytes>
    static Result shortened(Result (*system_call)(Arguments...), int descriptor, Bytes bytes,
                            std::size_t size) {
        return system_call(descriptor, bytes, size > 1 ? size / 2 : size);
    }
};

struct entry_of_table {
    const char* name;
    bool moves_bytes;
    entry_record* record;
    void (*count)(system_call_table& table);
};

template <auto entry>
entry_of_table entry_named(const char* name, bool moves_bytes = false) {
    return {name, moves_bytes, &counted<entry>::record,
            [](system_call_table& table) { table.*entry = &counted<entry>::call; }};
}

using table = system_call_table;

const entry_of_table entries[] = {
    entry_named<&table::open>("open"),
    entry_named<&table::openat>("openat"),
    entry_named<&table::close>("close"),
    entry_named<&table::fstat>("fstat"),
    entry_named<&table::fstatat>("fstatat"),
    entry_named<&table::stat>("stat"),
#ifdef STATX_ATTR_APPEND
    entry_named<&table::statx>("statx"),
#endif
    entry_named<&table::readlinkat>("readlinkat"),
    entry_named<&table::faccessat>("faccessat"),
    entry_named<&table::access>("access"),
    entry_named<&table::lseek>("lseek"),
    entry_named<&table::ftruncate>("ftruncate"),
    entry_named<&table::fcntl>("fcntl"),
#ifdef __linux__
    entry_named<&table::dup3>("dup3"),
#endif
    entry_named<&table::linkat>("linkat"),
    entry_named<&table::unlinkat>("unlinkat"),
    entry_named<&table::fchown>("fchown"),
    entry_named<&table::fchmod>("fchmod"),
#ifdef __linux__
    entry_named<&table::flistxattr>("flistxattr"),
    entry_named<&table::fgetxattr>("fgetxattr"),
    entry_named<&table::fsetxattr>("fsetxattr"),
    entry_named<&table::fremovexattr>("fremovexattr"),
#endif
    entry_named<&table::fsync>("fsync"),
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
    entry_named<&table::fdatasync>("fdatasync"),
#endif
#ifdef __linux__
    entry_named<&table::syncfs>("syncfs"),
#endif
    entry_named<&table::renameat>("renameat"),
#ifdef RENAME_EXCHANGE
    entry_named<&table::renameat2>("renameat2"),
#endif
    entry_named<&table::read>("read", true),
    entry_named<&table::write>("write", true),
    entry_named<&table::poll>("poll"),
    entry_named<&table::pipe>("pipe"),
    entry_named<&table::mmap>("mmap"),
    entry_named<&table::pthread_create>("pthread_create"),
};

const entry_of_table& entry_called(const std::string& call) {
    for (const entry_of_table& entry : entries) {
        if (call == entry.name) {
            return entry;
        }
    }
    throw std::invalid_argument("no system call \"" + call + "\" in the POSIX layer's table");
}

}  // namespace

std::vector<std::string> system_call_names() {
    std::vector<std::string> names;
    for (const entry_of_table& entry : entries) {
        names.emplace_back(entry.name);
    }
    return names;
}

bool system_call_moves_bytes(const std::string& call) {
    return entry_called(call).moves_bytes;
}

void reset_system_call_faults() {
    if (!counting) {
        original = sys;
        for (const entry_of_table& entry : entries) {
            entry.count(sys);
        }
        counting = true;
    }
    for (const entry_of_table& entry : entries) {
        entry.record->made = 0;
        entry.record->faults.clear();
    }
}

void plan_system_call_fault(const system_call_fault& fault) {
    entry_called(fault.call).record->faults.push_back({fault.nth, fault.failure, fault.error});
}

unsigned system_calls_made(const std::string& call) {
    return entry_called(call).record->made;
}

void end_system_call_faults() {
    if (counting) {
        sys = original;
        counting = false;
    }
}

}  // namespace brisol
