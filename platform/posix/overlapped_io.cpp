// Reading ahead and writing behind on POSIX systems.
//
// A file's stream is decided at its first large request: a reader or writer with buffers below
// `large_request` (the console's, a name typed a byte at a time) is never read ahead of, so no
// byte it did not ask for is taken. A regular file gets a thread when that much is left to read,
// or once that much has been written; pipes and devices never.
//
// The thread and the caller hand chunks over through a ring: the producer (the reading thread,
// or the caller writing) fills the chunk after the handed ones while there is room, the consumer
// (the caller reading, or the writing thread) takes the oldest and gives it back when done. The
// reading thread reads at its own offset (pread), so the file's offset moves only as far as the
// caller has read: a descriptor shared with another process is left where it would be.
#include "overlapped_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace brisol {

namespace {

constexpr std::size_t large_request = 64 * 1024;
// Below this a thread and its chunks cost more than the overlap saves.
constexpr off_t overlap_threshold = 4 * 1024 * 1024;
constexpr std::size_t chunk_size = 512 * 1024;
constexpr std::size_t chunk_count = 4;
constexpr std::size_t page_size = 4096;

std::ptrdiff_t read_some(int descriptor, unsigned char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, size);
        if (count >= 0 || errno != EINTR) {
            return count;
        }
    }
}

bool write_all(int descriptor, const unsigned char* data, std::size_t size) {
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

struct overlapped_stream {
    int descriptor;
    bool writing;
    bool regular = false;
    off_t offset = 0;   // reading: where the thread started, then how far the caller has read
    off_t written = 0;  // writing: bytes written before the thread
    unsigned char* chunks = nullptr;
    std::thread worker{};

    // Shared with the worker, under `lock`.
    std::mutex lock{};
    std::condition_variable changed{};
    std::size_t sizes[chunk_count] = {};
    std::size_t first = 0;   // the oldest chunk handed over
    std::size_t handed = 0;  // chunks handed over and not yet given back
    bool producer_done = false;
    bool consumer_gone = false;
    bool failed = false;

    // The caller's own: the chunk it reads from or fills, and how far.
    bool holding = false;
    std::size_t slot = 0;
    std::size_t used = 0;
    overlapped_stream* next_live = nullptr;
};

namespace {

// The streams whose thread runs; touched by the caller's thread alone.
overlapped_stream* live_streams = nullptr;

unsigned char* chunk_at(const overlapped_stream& stream, std::size_t slot) {
    return stream.chunks + slot * chunk_size;
}

bool threaded(const overlapped_stream* stream) {
    return stream != nullptr && stream->worker.joinable();
}

// ---- The producer's side and the consumer's ---------------------------------------------------

// Waits for a free chunk, the one after those handed over; false once the consumer has gone.
bool wait_for_room(overlapped_stream& stream, std::size_t& slot) {
    std::unique_lock held(stream.lock);
    stream.changed.wait(held, [&] { return stream.handed < chunk_count || stream.consumer_gone; });
    slot = (stream.first + stream.handed) % chunk_count;
    return !stream.consumer_gone;
}

// An empty chunk is not handed over: `slot` may then be one already handed.
void hand_over(overlapped_stream& stream, std::size_t slot, std::size_t size, bool last) {
    const std::lock_guard held(stream.lock);
    if (size != 0) {
        stream.sizes[slot] = size;
        ++stream.handed;
    }
    stream.producer_done = last;
    stream.changed.notify_one();
}

// Waits for a handed chunk, the oldest; false once none is left and none will come.
bool wait_for_chunk(overlapped_stream& stream, std::size_t& slot, std::size_t& size) {
    std::unique_lock held(stream.lock);
    stream.changed.wait(held, [&] { return stream.handed != 0 || stream.producer_done; });
    slot = stream.first;
    size = stream.sizes[slot];
    return stream.handed != 0;
}

void give_back(overlapped_stream& stream) {
    const std::lock_guard held(stream.lock);
    stream.first = (stream.first + 1) % chunk_count;
    --stream.handed;
    stream.changed.notify_one();
}

// ---- The threads -------------------------------------------------------------------------------

void read_ahead(overlapped_stream* stream) {
    off_t offset = stream->offset;
    std::size_t slot = 0;
    while (wait_for_room(*stream, slot)) {
        unsigned char* const chunk = chunk_at(*stream, slot);
        std::size_t size = 0;
        ssize_t count = 1;
        while (size < chunk_size && count > 0) {
            count = ::pread(stream->descriptor, chunk + size, chunk_size - size, offset);
            if (count < 0 && errno == EINTR) {
                count = 1;
            } else if (count > 0) {
                size += static_cast<std::size_t>(count);
                offset += count;
            }
        }
        if (count < 0) {
            const std::lock_guard held(stream->lock);
            stream->failed = true;
        }
        hand_over(*stream, slot, size, count <= 0);
        if (count <= 0) {
            return;
        }
    }
}

void write_behind(overlapped_stream* stream) {
    std::size_t slot = 0;
    std::size_t size = 0;
    while (wait_for_chunk(*stream, slot, size)) {
        if (!write_all(stream->descriptor, chunk_at(*stream, slot), size)) {
            const std::lock_guard held(stream->lock);
            stream->failed = true;
            stream->consumer_gone = true;
            stream->changed.notify_one();
            return;
        }
        give_back(*stream);
    }
}

// ---- Starting and ending a thread -------------------------------------------------------------

// Where no thread or no memory is to be had, the file is read and written as it comes.
void start_thread(overlapped_stream& stream) {
    stream.chunks =
        static_cast<unsigned char*>(std::aligned_alloc(page_size, chunk_size * chunk_count));
    if (stream.chunks == nullptr) {
        stream.regular = false;
        return;
    }
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        stream.worker = std::thread(stream.writing ? write_behind : read_ahead, &stream);
    } catch (const std::system_error&) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!stream.worker.joinable()) {
        std::free(stream.chunks);
        stream.chunks = nullptr;
        stream.regular = false;
        return;
    }
    stream.next_live = live_streams;
    live_streams = &stream;
}

// After this the stream reads and writes as it comes, and never gets a thread again.
void end_thread(overlapped_stream& stream) {
    if (!threaded(&stream)) {
        stream.regular = false;
        return;
    }
    if (stream.writing) {
        // The chunk being filled, handed over last; a writer that has failed writes none.
        hand_over(stream, stream.slot, stream.holding ? stream.used : 0, true);
    } else {
        const std::lock_guard held(stream.lock);
        stream.consumer_gone = true;
        stream.changed.notify_one();
    }
    stream.worker.join();
    if (!stream.writing) {
        ::lseek(stream.descriptor, stream.offset, SEEK_SET);
    }
    std::free(stream.chunks);
    stream.chunks = nullptr;
    stream.holding = false;
    stream.regular = false;
    overlapped_stream** link = &live_streams;
    while (*link != &stream) {
        link = &(*link)->next_live;
    }
    *link = stream.next_live;
}

// A failure the caller is about to see ends the run's file work.
void end_every_thread() {
    while (live_streams != nullptr) {
        end_thread(*live_streams);
    }
}

overlapped_stream* stream_of(file_handle& file, std::size_t size, bool writing) {
    if (file.overlap != nullptr || size < large_request) {
        return file.overlap;
    }
    auto* const stream = new (std::nothrow) overlapped_stream{file.descriptor, writing};
    if (stream == nullptr) {
        return nullptr;
    }
    file.overlap = stream;
    struct stat status {};
    stream->regular = ::fstat(file.descriptor, &status) == 0 && S_ISREG(status.st_mode);
    if (stream->regular && !writing) {
        stream->offset = ::lseek(file.descriptor, 0, SEEK_CUR);
        if (stream->offset >= 0 && status.st_size - stream->offset >= overlap_threshold) {
            start_thread(*stream);
        }
    }
    return stream;
}

// ---- The caller's side -------------------------------------------------------------------------

std::ptrdiff_t take_read_ahead(overlapped_stream& stream, unsigned char* buffer, std::size_t size) {
    if (!stream.holding) {
        std::size_t slot = 0;
        std::size_t chunk = 0;
        if (!wait_for_chunk(stream, slot, chunk)) {
            const bool failed = stream.failed;
            end_thread(stream);
            if (failed) {
                end_every_thread();
            }
            return failed ? -1 : 0;
        }
        stream.holding = true;
        stream.slot = slot;
        stream.used = 0;
    }
    const std::size_t chunk = stream.sizes[stream.slot];
    const std::size_t count = std::min(size, chunk - stream.used);
    std::memcpy(buffer, chunk_at(stream, stream.slot) + stream.used, count);
    stream.used += count;
    stream.offset += static_cast<off_t>(count);
    if (stream.used == chunk) {
        stream.holding = false;
        give_back(stream);
    }
    return static_cast<std::ptrdiff_t>(count);
}

bool put_write_behind(overlapped_stream& stream, const unsigned char* data, std::size_t size) {
    bool gone = false;
    {
        const std::lock_guard held(stream.lock);
        gone = stream.consumer_gone;
    }
    while (!gone && size != 0) {
        if (!stream.holding) {
            gone = !wait_for_room(stream, stream.slot);
            stream.holding = !gone;
            stream.used = 0;
            continue;
        }
        const std::size_t count = std::min(size, chunk_size - stream.used);
        std::memcpy(chunk_at(stream, stream.slot) + stream.used, data, count);
        stream.used += count;
        data += count;
        size -= count;
        if (stream.used == chunk_size) {
            stream.holding = false;
            hand_over(stream, stream.slot, chunk_size, false);
        }
    }
    if (gone) {
        end_thread(stream);
        end_every_thread();
    }
    return !gone;
}

std::ptrdiff_t read_file(void* context, unsigned char* buffer, std::size_t size) {
    file_handle& file = *static_cast<file_handle*>(context);
    overlapped_stream* const stream = stream_of(file, size, false);
    return threaded(stream) ? take_read_ahead(*stream, buffer, size)
                            : read_some(file.descriptor, buffer, size);
}

bool write_file(void* context, const unsigned char* data, std::size_t size) {
    file_handle& file = *static_cast<file_handle*>(context);
    overlapped_stream* const stream = stream_of(file, size, true);
    if (threaded(stream)) {
        return put_write_behind(*stream, data, size);
    }
    if (stream != nullptr && stream->failed) {
        return false;
    }
    const bool ok = write_all(file.descriptor, data, size);
    if (ok && stream != nullptr && stream->regular) {
        stream->written += static_cast<off_t>(size);
        if (stream->written >= overlap_threshold) {
            start_thread(*stream);
        }
    }
    return ok;
}

}  // namespace

byte_source overlapped_source(file_handle& file) {
    return byte_source{read_file, &file};
}

byte_sink overlapped_sink(file_handle& file) {
    return byte_sink{write_file, &file};
}

bool end_overlap(file_handle& file) {
    overlapped_stream* const stream = file.overlap;
    if (stream == nullptr) {
        return true;
    }
    end_thread(*stream);
    const bool ok = !stream->failed;
    if (!ok) {
        end_every_thread();
    }
    delete stream;
    file.overlap = nullptr;
    return ok;
}

}  // namespace brisol
