// Transfers on a handle: every one is a read or a write of raw bytes (the text streams do all
// the translation), counted in 16 bits. What is written is counted as written_bytes, by which a
// file is read back (new_file.cpp); what goes to standard output is also kept (console_file.cpp).
#include "layer.hpp"

namespace brisol::dos {

std::ptrdiff_t read_file(void* context, unsigned char* buffer, std::size_t size) {
    const int handle = static_cast<file_handle*>(context)->handle;
    return dos::read(handle, buffer, smaller(size, largest_transfer));
}

// A write that stores fewer bytes than asked, as at a full disk, has failed. What it stored on
// standard output counts as written there all the same.
bool write_all(int handle, const unsigned char* data, std::size_t size) {
    while (size != 0) {
        const std::uint16_t chunk = smaller(static_cast<std::uint32_t>(size), largest_transfer);
        std::uint16_t written = 0;
        const bool whole = dos::write(handle, data, chunk, written) && written == chunk;
        if (handle == standard_output_handle) {
            record_console_text(data, written);
        }
        if (!whole) {
            return false;
        }
        data += chunk;
        size -= chunk;
    }
    return true;
}

void add_written(written_bytes& written, const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        written.sum += data[i];
        written.sum_of_sums += written.sum;
    }
    written.count += static_cast<std::uint32_t>(size);
}

// A file's first bytes go only where its drive has room for them (new_file.cpp).
bool write_file(void* context, const unsigned char* data, std::size_t size) {
    auto* const file = static_cast<file_handle*>(context);
    if (file->failed) {
        return false;
    }
    if (file->check_first_cluster && size != 0) {
        if (!(file->handle == standard_output_handle ? console_may_start(file->handle)
                                                     : drive_has_a_free_cluster(file->handle))) {
            return false;
        }
        file->check_first_cluster = false;
    }
    if (!write_all(file->handle, data, size)) {
        return false;
    }
    add_written(file->written, data, size);
    return true;
}

bool file_size(int handle, std::uint32_t& size) {
    std::uint32_t start = 0;
    return dos::seek(handle, from_end, 0, size) && dos::seek(handle, from_start, 0, start);
}

bool is_character_device(int handle) {
    std::uint16_t information = 0;
    return dos::device_information(handle, information) &&
           (information & dos::device_is_character_device) != 0;
}

}  // namespace brisol::dos
