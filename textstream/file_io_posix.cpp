#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

std::filesystem::path path_from_name(const std::string& name) {
    return name;
}

file_handle standard_input() {
    return file_handle{STDIN_FILENO};
}

file_handle standard_output() {
    return file_handle{STDOUT_FILENO};
}

bool open_for_reading(const std::filesystem::path& name, file_handle& file) {
    const int descriptor = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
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

bool open_for_writing(const std::filesystem::path& name, file_handle& file) {
    file.descriptor = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return file.descriptor >= 0;
}

bool is_writable(const std::filesystem::path& name) {
    const int descriptor = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    ::close(descriptor);
    return true;
}

bool create_new_file(const std::filesystem::path& name, std::filesystem::perms permissions,
                     file_handle& file) {
    const auto mode = static_cast<mode_t>(permissions & std::filesystem::perms::mask);
    file.descriptor = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (file.descriptor < 0) {
        return false;
    }
    // The mode given to open() is narrowed by the umask; the replaced file's bits must survive.
    if (::fchmod(file.descriptor, mode) != 0) {
        close_file(file);
        ::unlink(name.c_str());
        return false;
    }
    return true;
}

bool sync_file(file_handle& file) {
    return ::fsync(file.descriptor) == 0;
}

bool close_file(file_handle& file) {
    const int descriptor = file.descriptor;
    file.descriptor = -1;
    return descriptor < 0 || ::close(descriptor) == 0;
}

std::filesystem::path resolved_path(const std::filesystem::path& name, std::error_code& error) {
    return std::filesystem::canonical(name, error);
}

bool names_open_file(const file_handle& file, const std::filesystem::path& name) {
    struct stat open_status {};
    struct stat named_status {};
    // Only a regular file is emptied by opening it for writing; a terminal or a pipe named twice
    // is not one file to rewrite.
    return ::fstat(file.descriptor, &open_status) == 0 && S_ISREG(open_status.st_mode) &&
           ::stat(name.c_str(), &named_status) == 0 && open_status.st_dev == named_status.st_dev &&
           open_status.st_ino == named_status.st_ino;
}

byte_source file_source(file_handle& file) {
    return byte_source{read_file, &file};
}

byte_sink file_sink(file_handle& file) {
    return byte_sink{write_file, &file};
}

}  // namespace brisol
