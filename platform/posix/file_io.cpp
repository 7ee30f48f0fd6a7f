// The file layer on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include "file_io.hpp"

namespace brisol {

namespace {

std::ptrdiff_t read_file(void* context, unsigned char* buffer, std::size_t size) {
    const int descriptor = static_cast<file_handle*>(context)->descriptor;
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, size);
        if (count >= 0 || errno != EINTR) {
            return count;
        }
    }
}

bool write_file(void* context, const unsigned char* data, std::size_t size) {
    const int descriptor = static_cast<file_handle*>(context)->descriptor;
    while (size != 0) {
        const ssize_t count = ::write(descriptor, data, size);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

bool is_pipe(const struct stat& status) {
    return S_ISFIFO(status.st_mode);
}

bool same_file(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The file a name resolves to, every link followed; empty when it does not resolve.
std::string resolved_path(const std::string& name) {
    char* const resolved = ::realpath(name.c_str(), nullptr);
    if (resolved == nullptr) {
        return {};
    }
    std::string path = resolved;
    std::free(resolved);
    return path;
}

bool is_writable(const std::string& name) {
    const int descriptor = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    ::close(descriptor);
    return true;
}

// A new file beside `target`, made with `mode` whatever the umask.
bool create_temporary_beside(const std::string& target, mode_t mode, replacement& pending) {
    const std::string folder = target.substr(0, target.rfind('/') + 1);
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        pending.temporary = folder + ".brisol-" + std::to_string(entropy());
        pending.file.descriptor =
            ::open(pending.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (pending.file.descriptor >= 0) {
            if (::fchmod(pending.file.descriptor, mode) == 0) {
                return true;
            }
            abandon_replacement(pending);
            return false;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

}  // namespace

file_name make_file_name(const std::string& typed) {
    return file_name{typed, typed};
}

file_handle standard_input() {
    return file_handle{STDIN_FILENO};
}

file_handle standard_output() {
    return file_handle{STDOUT_FILENO};
}

byte_source file_source(file_handle& file) {
    return byte_source{read_file, &file};
}

byte_sink file_sink(file_handle& file) {
    return byte_sink{write_file, &file};
}

bool open_for_reading(const file_name& name, file_handle& file) {
    const int descriptor = ::open(name.native.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        ::close(descriptor);
        return false;
    }
    file.descriptor = descriptor;
    return true;
}

bool open_for_writing(const file_name& name, file_handle& file) {
    file.descriptor = ::open(name.native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return file.descriptor >= 0;
}

bool close_file(file_handle& file) {
    const int descriptor = file.descriptor;
    file.descriptor = -1;
    return descriptor < 0 || ::close(descriptor) == 0;
}

bool names_one_pipe(const file_name& input, const file_name& output) {
    struct stat input_status {};
    struct stat output_status {};
    return ::stat(input.native.c_str(), &input_status) == 0 && is_pipe(input_status) &&
           ::stat(output.native.c_str(), &output_status) == 0 &&
           same_file(input_status, output_status);
}

output_relation relate_output(const file_handle& input, const file_name& output,
                              const file_handle& console) {
    struct stat named {};
    if (::stat(output.native.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) {
        // Only a regular file is emptied by opening it for writing; a terminal or a pipe named
        // twice is not one file to rewrite.
        return output_relation::other_file;
    }
    struct stat open_status {};
    if (::fstat(input.descriptor, &open_status) == 0 && same_file(open_status, named)) {
        return output_relation::input_file;
    }
    struct stat console_status {};
    if (::fstat(console.descriptor, &console_status) == 0 && same_file(console_status, named)) {
        return output_relation::console_file;
    }
    return output_relation::other_file;
}

bool open_replacement(const file_name& output, replacement& result) {
    result.target = resolved_path(output.native);
    struct stat status {};
    if (result.target.empty() || ::stat(result.target.c_str(), &status) != 0 ||
        !is_writable(result.target)) {
        return false;
    }
    return create_temporary_beside(result.target, status.st_mode & 07777, result);
}

file_handle& replacement_file(replacement& pending) {
    return pending.file;
}

bool commit_replacement(replacement& pending) {
    const bool durable = ::fsync(pending.file.descriptor) == 0;
    const bool closed = close_file(pending.file);
    if (durable && closed && ::rename(pending.temporary.c_str(), pending.target.c_str()) == 0) {
        return true;
    }
    ::unlink(pending.temporary.c_str());
    return false;
}

void abandon_replacement(replacement& pending) {
    close_file(pending.file);
    ::unlink(pending.temporary.c_str());
}

}  // namespace brisol
