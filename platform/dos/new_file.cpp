// Files written from empty: the new file of a rewrite in place, or, where none can be made, the
// output itself; the free cluster that a first write needs, and the reading back of what was
// written.
//
// Not every system that serves DOS calls reports what DOS would: DOSBox's host folders drop the
// error of a write that a full disk turns down, and its FAT drives write the first bytes of a
// file that gets no cluster over the root folder's entries and report them written. So a file
// that holds no byte yet is written only where its drive shows a free cluster, and every file
// written is read back, its size and its bytes, before the run counts it as written.
//
// Its parts:
//   written from empty   the free cluster before the first write, the reading back
//   the new file         made beside the old one, under a name that exists nowhere yet
//   no new file          the output written directly, where it is certainly not the input
#include <cstring>

#include "layer.hpp"

namespace brisol::dos {

// ---- Written from empty -------------------------------------------------------------------------

bool drive_has_a_free_cluster(int handle) {
    std::uint16_t information = 0;
    std::uint32_t free_clusters = 0;
    std::uint32_t cluster_bytes = 0;
    return dos::device_information(handle, information) &&
           ((information & dos::device_is_character_device) != 0 ||
            (dos::free_space(static_cast<std::uint8_t>((information & dos::device_drive_mask) + 1),
                             free_clusters, cluster_bytes) &&
             free_clusters != 0));
}

// The file is opened anew once it is closed and DOS has written out all it held of it.
bool reads_back_as(const char* name, const written_bytes& expected, unsigned char* buffer,
                   std::uint16_t buffer_size) {
    int handle = -1;
    if (!dos::open(name, read_only_access, handle)) {
        return false;
    }
    written_bytes found;
    long count = 0;
    while (found.count <= expected.count && (count = dos::read(handle, buffer, buffer_size)) > 0) {
        add_written(found, buffer, static_cast<std::size_t>(count));
    }
    dos::close(handle);
    return count == 0 && found == expected;
}

// ---- The new file -------------------------------------------------------------------------------
//
// The new file is made in the old one's folder with 5Bh, which takes no name that exists, and
// with the old file's hidden and system bits. From then on a stop removes it (stopping.cpp).

namespace {

constexpr int name_attempts = 32;

}  // namespace

bool make_new_file(const std::string& folder, std::size_t longest, replacement& result) {
    const std::uint16_t seed = dos::clock_ticks();
    bool short_form = false;
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        result.temporary = new_file_name(
            folder, static_cast<std::uint16_t>(seed + attempt * 0x9E37), short_form, longest);
        std::uint16_t error = 0;
        if (result.temporary.size() <= longest_name &&
            dos::create_new(result.temporary.c_str(), result.attributes | dos::attribute_archive,
                            result.file.handle, error)) {
            result.file.written = written_bytes{};
            result.file.check_first_cluster = true;
            track_new_file(result);
            return true;
        }
        if (short_form && error != dos::error_file_exists) {
            return false;
        }
        // Anything but an existing name: the long form may be too long for the system.
        short_form = short_form || error != dos::error_file_exists;
    }
    return false;
}

// ---- No new file --------------------------------------------------------------------------------
//
// Where no new file can be made, as in a full root folder, the output is written directly if it
// is certainly not the input.

namespace {

// Whether the open `input` is certainly not the file `name`: a device, or a file of another
// size or with another byte. DOS gives files no identity, so two files that hold the same
// bytes may be one. The input is left at its start; `size` is the size of `name`.
bool certainly_not_input(int input, const char* name, std::uint32_t& size) {
    int other = -1;
    if (!dos::open(name, read_only_access, other)) {
        return false;
    }
    const bool device = is_character_device(input);
    std::uint32_t input_size = 0;
    bool differ = false;
    if (file_size(other, size) && (device || file_size(input, input_size))) {
        differ = device || input_size != size;
        const std::size_t buffer_size = file_buffer_size;
        unsigned char* const buffer = new unsigned char[2 * buffer_size];
        while (!differ) {
            const long count = dos::read(input, buffer, static_cast<std::uint16_t>(buffer_size));
            const long other_count =
                dos::read(other, buffer + buffer_size, static_cast<std::uint16_t>(buffer_size));
            if (count <= 0 || other_count < 0) {
                break;
            }
            differ = other_count != count || std::memcmp(buffer, buffer + buffer_size,
                                                         static_cast<std::size_t>(count)) != 0;
        }
        delete[] buffer;
    }
    dos::close(other);
    std::uint32_t start = 0;
    return differ && (device || dos::seek(input, from_start, 0, start));
}

}  // namespace

// A system that leaves the output's length as it was when emptied (DOSBox's FAT drives cannot
// shorten a file) has not changed it, and the output is refused; one that may have changed it
// otherwise gives a handle on which every write fails, so that the run reports a failed write.
bool open_directly(const file_handle& input, replacement& result) {
    int file = -1;
    std::uint32_t old_size = 0;
    if (!certainly_not_input(input.handle, result.target.c_str(), old_size) ||
        !dos::open(result.target.c_str(), write_only_access, file)) {
        return false;
    }
    dos::truncate(file);
    std::uint32_t size = 0;
    const bool measured = dos::seek(file, from_end, 0, size);
    if (measured && size == old_size && size != 0) {
        dos::close(file);
        return false;
    }
    result.direct = true;
    result.file.handle = file;
    result.file.written = written_bytes{};
    result.file.check_first_cluster = true;
    result.file.read_back_name = result.target;
    result.file.failed = !measured || size != 0;
    return true;
}

}  // namespace brisol::dos
