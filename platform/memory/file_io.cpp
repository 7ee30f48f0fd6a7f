// The file layer over memory (memory_files.hpp), with the faults that tests plan (faults.hpp).
#include <algorithm>
#include <cstring>

#include "faults.hpp"
#include "file_io.hpp"

namespace brisol {

namespace {

std::ptrdiff_t read_file(void* context, unsigned char* buffer, std::size_t size) {
    file_handle& file = *static_cast<file_handle*>(context);
    if (memory_faults().fails(memory_call::read) || file.bytes == nullptr || file.writing) {
        return -1;
    }
    // Standard input, which has no name, gives its bytes away; a file is read from its position.
    const std::string& bytes = *file.bytes;
    const std::size_t start = file.name.empty() ? 0 : file.position;
    const std::size_t count = std::min(size, bytes.size() - std::min(start, bytes.size()));
    if (count != 0) {
        std::memcpy(buffer, bytes.data() + start, count);
    }
    if (file.name.empty()) {
        file.bytes->erase(0, count);
    } else {
        file.position += count;
    }
    return static_cast<std::ptrdiff_t>(count);
}

bool write_file(void* context, const unsigned char* data, std::size_t size) {
    file_handle& file = *static_cast<file_handle*>(context);
    if (memory_faults().fails(memory_call::write) || file.bytes == nullptr || !file.writing) {
        return false;
    }
    file.bytes->append(reinterpret_cast<const char*>(data), size);
    return true;
}

void open_file(const std::string& name, std::string& bytes, bool writing, file_handle& file) {
    file = file_handle{&bytes, name, 0, writing};
    memory_files().open_files.insert(name);
}

// Closes the file, if one is open; false if there was none.
bool release(file_handle& file) {
    if (file.bytes == nullptr) {
        return false;
    }
    if (!file.name.empty()) {
        auto& open_files = memory_files().open_files;
        open_files.erase(open_files.find(file.name));
    }
    file = file_handle{};
    return true;
}

}  // namespace

memory_system& memory_files() {
    static memory_system system;
    return system;
}

memory_fault_plan& memory_faults() {
    static memory_fault_plan plan;
    return plan;
}

file_name make_file_name(const std::string& typed) {
    return file_name{typed, typed};
}

file_handle standard_input() {
    return file_handle{&memory_files().standard_input, {}, 0, false};
}

file_handle standard_output() {
    return file_handle{&memory_files().standard_output, {}, 0, true};
}

byte_source file_source(file_handle& file) {
    return byte_source{read_file, &file};
}

byte_sink file_sink(file_handle& file) {
    return byte_sink{write_file, &file};
}

bool open_for_reading(const file_name& name, file_handle& file) {
    auto& files = memory_files().files;
    const auto found = files.find(name.native);
    if (memory_faults().fails(memory_call::open) || found == files.end()) {
        return false;
    }
    open_file(name.native, found->second, false, file);
    return true;
}

bool open_for_writing(const file_handle& input, const file_name& name, file_handle& file) {
    if (memory_faults().fails(memory_call::open) || name.native.empty()) {
        return false;
    }
    std::string& bytes = memory_files().files[name.native];
    if (&bytes == input.bytes) {
        return false;
    }
    bytes.clear();
    open_file(name.native, bytes, true, file);
    return true;
}

// Every write is done as it comes.
bool wait_for_writes(file_handle&) {
    return true;
}

bool close_file(file_handle& file) {
    return !release(file) || !memory_faults().fails(memory_call::close);
}

bool names_one_pipe(const file_name&, const file_name&) {
    return false;
}

output_relation relate_output(const file_handle& input, const file_name&, const file_name& output,
                              const file_handle&) {
    return input.bytes != nullptr && input.name == output.native ? output_relation::input_file
                                                                 : output_relation::other_file;
}

bool open_replacement(const file_handle& input, const file_name& output, replacement& result) {
    auto& files = memory_files().files;
    const auto found = files.find(output.native);
    if (memory_faults().fails(memory_call::open) || found == files.end() ||
        &found->second != input.bytes) {
        return false;
    }
    result.target = output.native;
    result.temporary = output.native + ".new";
    while (files.contains(result.temporary)) {
        result.temporary += '~';
    }
    open_file(result.temporary, files[result.temporary], true, result.file);
    return true;
}

// The input is closed first: a file still open is not replaced here.
commit_outcome commit_replacement(replacement& pending, file_handle& input) {
    auto& files = memory_files().files;
    release(pending.file);
    close_file(input);
    // Another program's change to the input, planned by a test, lands just before the commit.
    if (memory_faults().fails(memory_call::change)) {
        files[pending.target] += another_programs_change;
        files.erase(pending.temporary);
        return commit_outcome::input_changed;
    }
    const bool ok = !memory_faults().fails(memory_call::commit) &&
                    !memory_files().open_files.contains(pending.target);
    if (ok) {
        files[pending.target] = std::move(files[pending.temporary]);
    }
    files.erase(pending.temporary);
    return ok ? commit_outcome::done : commit_outcome::write_failed;
}

void abandon_replacement(replacement& pending) {
    release(pending.file);
    if (!memory_faults().fails(memory_call::abandon)) {
        memory_files().files.erase(pending.temporary);
    }
}

}  // namespace brisol
