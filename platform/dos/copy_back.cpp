// The new bytes of a rewrite in place put in the old file's place: copied back into it, or, where
// that cannot be, by the renames of renames.cpp.
//
// Once the new file is complete and reads back as what was written to it, its bytes are copied
// back into the old file, which so keeps its directory entry: its attributes, and under DOSBox
// its host name (`fw.hex`, `firmware-long.hex` for FIRMWA~1.HEX) and permissions. A longer
// result first grows the old file at its end, so that a disk without room for it fails the copy
// before an old byte changes; a shorter one is copied back only where the drive can shorten a
// file, which the new file shows first. The old file is then read back; only if it holds the new
// bytes is the new file deleted, and a run that cannot delete it has failed, though the old file
// holds the new bytes. A copy back that fails is made once more. Should that fail too once the
// old file may have changed, or the file read back hold anything else, the new file takes the
// old one's name by renames instead, and if even that fails, it stays as it is.
//
// Where the drive cannot shorten a file (DOSBox's FAT drives), a shorter result takes the old
// file's place by the renames alone, the old file whole until then; should they not begin, the
// old file stays and the new one goes.
//
// Its parts:
//   the drives      room for the old file to grow, and whether a file can be shortened
//   the copy        growing the old file, the new bytes over it, cutting it back, comparing
//   in place        the copy back or the renames, and the stop held meanwhile
#include <cstring>

#include "layer.hpp"

namespace brisol::dos {

namespace {

// ---- The drives ---------------------------------------------------------------------------------

// Clusters of `cluster_bytes` that `size` bytes take.
std::uint32_t clusters(std::uint32_t size, std::uint32_t cluster_bytes) {
    return size / cluster_bytes + (size % cluster_bytes != 0 ? 1 : 0);
}

// Whether the old file's drive has room for it to grow from `old_size` to `new_size` bytes.
bool room_to_grow(int old_file, std::uint32_t old_size, std::uint32_t new_size) {
    std::uint16_t information = 0;
    std::uint32_t free_clusters = 0;
    std::uint32_t cluster_bytes = 0;
    if (!dos::device_information(old_file, information) ||
        !dos::free_space(static_cast<std::uint8_t>((information & dos::device_drive_mask) + 1),
                         free_clusters, cluster_bytes) ||
        cluster_bytes == 0) {
        return false;
    }
    const std::uint32_t needed = clusters(new_size, cluster_bytes);
    const std::uint32_t held = clusters(old_size, cluster_bytes);
    return needed <= held || needed - held <= free_clusters;
}

enum class shortening { possible, impossible, unknown };

// Whether the new file's drive can shorten a file, tried on the new file, at least a byte long:
// its last byte is cut off and written again. DOSBox's FAT drives take the call and keep the
// length. The new file is read back afterwards.
shortening try_shortening(const char* new_file, std::uint32_t size) {
    int file = -1;
    if (!dos::open(new_file, read_write_access, file)) {
        return shortening::unknown;
    }
    track_new_file_handle(file);
    unsigned char last = 0;
    std::uint32_t position = 0;
    std::uint32_t end = 0;
    shortening found = shortening::unknown;
    const auto last_byte = static_cast<std::int32_t>(size - 1);
    if (dos::seek(file, from_start, last_byte, position) && dos::read(file, &last, 1) == 1 &&
        dos::seek(file, from_start, last_byte, position) && dos::truncate(file) &&
        dos::seek(file, from_end, 0, end)) {
        if (end == size) {
            found = shortening::impossible;
        } else if (end == size - 1 && write_all(file, &last, 1)) {
            found = shortening::possible;
        }
    }
    track_new_file_handle(-1);
    return dos::close(file) ? found : shortening::unknown;
}

// ---- The copy -----------------------------------------------------------------------------------

// The copy of the new file's bytes over the old file's, by name: `from`, the new file, is open.
struct copy_back_job {
    const char* target;
    int from;
    std::uint32_t new_size;
    std::uint32_t old_size;
    unsigned char* buffer;  // two of buffer_size, for comparisons
    std::uint16_t buffer_size;
    unsigned char* old_start;  // the old file's first bytes, as many as one write covers
    std::uint16_t old_start_count;
    bool old_bytes_written;  // a write over the old bytes may have changed some
    bool length_kept;        // the call that ends the file left the old length
};

// Whether the file `name` opens and is `size` bytes long.
bool has_size(const char* name, std::uint32_t size) {
    int handle = -1;
    if (!dos::open(name, read_only_access, handle)) {
        return false;
    }
    std::uint32_t end = 0;
    const bool same = dos::seek(handle, from_end, 0, end) && end == size;
    dos::close(handle);
    return same;
}

// The old file's size and first bytes, and whether its drive has room for it to grow.
bool measure_old_file(copy_back_job& job) {
    int old = -1;
    if (!dos::open(job.target, read_only_access, old)) {
        return false;
    }
    bool measured = file_size(old, job.old_size) && room_to_grow(old, job.old_size, job.new_size);
    if (measured) {
        job.old_start_count = smaller(job.old_size, job.buffer_size);
        measured = dos::read(old, job.old_start, job.old_start_count) ==
                   static_cast<long>(job.old_start_count);
    }
    return dos::close(old) && measured;
}

// Copies the new file's bytes from `start` to `end` over the same bytes of the open `to`. With
// `over_old_bytes`, a first write that fails and leaves the old file's start as it was has
// changed nothing.
bool copy_range(copy_back_job& job, int to, std::uint32_t start, std::uint32_t end,
                bool over_old_bytes) {
    std::uint32_t position = 0;
    if (!dos::seek(job.from, from_start, static_cast<std::int32_t>(start), position) ||
        !dos::seek(to, from_start, static_cast<std::int32_t>(start), position)) {
        return false;
    }
    while (start < end) {
        const std::uint16_t chunk = smaller(end - start, job.buffer_size);
        if (dos::read(job.from, job.buffer, chunk) != static_cast<long>(chunk)) {
            return false;
        }
        const bool first = over_old_bytes && !job.old_bytes_written;
        job.old_bytes_written = job.old_bytes_written || over_old_bytes;
        if (!write_all(to, job.buffer, chunk)) {
            // A failed write may have stored part of what it was given.
            unsigned char* const found = job.buffer + job.buffer_size;
            if (first && dos::seek(to, from_start, 0, position) &&
                dos::read(to, found, job.old_start_count) ==
                    static_cast<long>(job.old_start_count) &&
                std::memcmp(found, job.old_start, job.old_start_count) == 0) {
                job.old_bytes_written = false;
            }
            return false;
        }
        start += chunk;
    }
    return true;
}

// The old file grows to the new length, its old bytes as they are: its new end is written and
// its length read back once it is closed (DOSBox's host folders report a write that the full
// disk turned down as done).
bool grow(copy_back_job& job) {
    if (job.new_size <= job.old_size) {
        return true;
    }
    int to = -1;
    if (!dos::open(job.target, read_write_access, to)) {
        return false;
    }
    const bool written = copy_range(job, to, job.old_size, job.new_size, false);
    return dos::close(to) && written && has_size(job.target, job.new_size);
}

// The new bytes over the old ones from the start, and the file ended at the new length.
bool overwrite(copy_back_job& job) {
    int to = -1;
    if (!dos::open(job.target, read_write_access, to)) {
        return false;
    }
    const std::uint32_t end = job.new_size < job.old_size ? job.new_size : job.old_size;
    std::uint32_t position = 0;
    std::uint32_t size = 0;
    bool ok = copy_range(job, to, 0, end, true);
    if (ok && job.new_size < job.old_size) {
        ok = dos::seek(to, from_start, static_cast<std::int32_t>(job.new_size), position) &&
             dos::truncate(to);
    }
    ok = ok && dos::seek(to, from_end, 0, size);
    job.length_kept = ok && size == job.old_size && job.new_size < job.old_size;
    return dos::close(to) && ok && size == job.new_size;
}

// The old file at its old length again: its old bytes were never written over.
bool cut_back(const copy_back_job& job) {
    if (job.new_size <= job.old_size) {
        return true;
    }
    int to = -1;
    std::uint32_t position = 0;
    if (!dos::open(job.target, read_write_access, to)) {
        return false;
    }
    const bool cut = dos::seek(to, from_start, static_cast<std::int32_t>(job.old_size), position) &&
                     dos::truncate(to);
    return dos::close(to) && cut && has_size(job.target, job.old_size);
}

// Whether the file `name`, read from its start, holds what `from` holds.
bool holds_the_same(int from, const char* name, unsigned char* buffer, std::uint16_t buffer_size) {
    int check = -1;
    std::uint32_t position = 0;
    if (!dos::seek(from, from_start, 0, position) || !dos::open(name, read_only_access, check)) {
        return false;
    }
    bool same = true;
    for (long count = 1; same && count != 0;) {
        count = dos::read(from, buffer, buffer_size);
        same = count >= 0 && dos::read(check, buffer + buffer_size, buffer_size) == count &&
               std::memcmp(buffer, buffer + buffer_size, static_cast<std::size_t>(count)) == 0;
    }
    dos::close(check);
    return same;
}

enum class copy_result {
    whole,
    untouched,  // failed, and the old file is as it was
    changed,    // failed once the old file may have changed
};

// The copy back, made once more if it fails (a critical error answered Abort or Fail, a full
// disk that the growth found, a file that did not read back as the new bytes).
copy_result copy_back(copy_back_job& job) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (grow(job) && overwrite(job) &&
            holds_the_same(job.from, job.target, job.buffer, job.buffer_size)) {
            return copy_result::whole;
        }
    }
    return !job.old_bytes_written && cut_back(job) ? copy_result::untouched : copy_result::changed;
}

}  // namespace

// ---- In place -----------------------------------------------------------------------------------

// A stop asked for while the old file is changed or replaced ends the run once the new bytes are
// in its place; after a failure it is not needed: the run goes on only to report the failure,
// and ends with status 1.
bool put_new_bytes_in_place(replacement& pending) {
    if (pending.direct) {
        return close_file(pending.file);
    }
    const std::size_t buffer_size = file_buffer_size;
    unsigned char* const buffer = new unsigned char[3 * buffer_size];
    copy_back_job job{pending.target.c_str(),
                      -1,
                      pending.file.written.count,
                      0,
                      buffer,
                      static_cast<std::uint16_t>(buffer_size),
                      buffer + 2 * buffer_size,
                      0,
                      false,
                      false};
    const char* const new_file = pending.temporary.c_str();
    bool ready = close_new_file(pending) && measure_old_file(job);
    shortening shortened = shortening::possible;
    if (ready && job.new_size < job.old_size && job.new_size != 0) {
        shortened = try_shortening(new_file, job.new_size);
        ready = shortened != shortening::unknown;
    }
    // The new file must hold what was written to it, which a system that drops the error of a
    // write may not have stored.
    ready = ready && reads_back_as(new_file, pending.file.written, job.buffer, job.buffer_size) &&
            dos::open(new_file, read_only_access, job.from);
    track_new_file_handle(job.from);
    copy_result result = copy_result::untouched;
    bool by_renames = false;
    if (ready) {
        begin_putting_in_place();
        by_renames = shortened == shortening::impossible;
        if (!by_renames) {
            result = copy_back(job);
            by_renames = result == copy_result::untouched && job.length_kept;
        }
    }
    if (job.from >= 0) {
        dos::close(job.from);
        track_new_file_handle(-1);
    }
    bool ok = false;
    if (by_renames) {
        ok = replace_by_rename(pending, true, job.buffer, job.buffer_size);
    } else if (result == copy_result::whole) {
        ok = remove_new_file_retried();
    } else if (result == copy_result::untouched) {
        remove_new_file_retried();
    } else {
        replace_by_rename(pending, false, job.buffer, job.buffer_size);
    }
    delete[] buffer;
    end_putting_in_place(ok);
    return ok;
}

}  // namespace brisol::dos
