// Writing behind on POSIX systems.
//
// A sink is looked at on its first large write: a writer whose buffer is smaller than
// `large_request` (the console's) never gets a thread. A regular file gets one once
// `overlap_threshold` bytes of it are written, where the process may run on two processors or
// more; before, and everywhere else, writes are done at once.
//
// The caller fills a chunk and hands it over; the thread writes the oldest handed chunk and gives
// it back. Reading gets no thread: from the page cache a read costs about the copy a thread would
// add, and the kernel reads ahead from the disk by itself.
#include "overlapped_io.hpp"

#include "system_calls.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif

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
// Large chunks, and a caller that waits for room woken only once half of them are free: each wait
// on a busy processor can cost the caller its turn.
constexpr std::size_t chunk_size = 1024 * 1024;
constexpr std::size_t chunk_count = 4;
constexpr std::size_t page_size = 4096;

std::ptrdiff_t read_some(int descriptor, unsigned char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t count = sys.read(descriptor, buffer, size);
        if (count >= 0 || errno != EINTR) {
            return count;
        }
    }
}

bool write_all(int descriptor, const unsigned char* data, std::size_t size) {
    while (size != 0) {
        const ssize_t count = sys.write(descriptor, data, size);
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

// The processors this process may run on.
int usable_processors() {
#ifdef __linux__
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return CPU_COUNT(&set);
    }
#endif
    return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

struct overlapped_stream {
    int descriptor;
    bool may_write_behind = false;  // a regular file, its thread not started yet
    off_t written = 0;              // bytes written before the thread
    unsigned char* chunks = nullptr;
    std::thread worker{};

    // Shared with the worker, under `lock`.
    std::mutex lock{};
    std::condition_variable changed{};
    std::size_t sizes[chunk_count] = {};
    std::size_t first = 0;   // the oldest chunk handed over
    std::size_t handed = 0;  // chunks handed over and not yet written
    bool last_handed = false;
    bool failed = false;  // a write failed, and the thread has ended or is ending

    // The caller's own: the chunk it fills, and how far.
    bool filling = false;
    std::size_t slot = 0;
    std::size_t used = 0;
    overlapped_stream* next_live = nullptr;
};

namespace {

// The streams whose thread runs, and how many open ones a write behind failed in; touched by the
// caller's thread alone.
overlapped_stream* live_streams = nullptr;
std::size_t failed_behind = 0;
// A pipe that a thread whose write failed puts a byte into, open while any thread runs: a read
// of the input waits on it too, so the caller learns of the failure even when its input has
// nothing more to give, or when nothing it reads brings it to its next hand-over.
int failure_notice[2] = {-1, -1};

unsigned char* chunk_at(const overlapped_stream& stream, std::size_t slot) {
    return stream.chunks + slot * chunk_size;
}

bool threaded(const overlapped_stream* stream) {
    return stream != nullptr && stream->worker.joinable();
}

// ---- The caller's side and the thread's ---------------------------------------------------------

// Waits for a free chunk, the one after those handed over; false once a write has failed.
bool wait_for_room(overlapped_stream& stream) {
    std::unique_lock held(stream.lock);
    stream.changed.wait(held, [&] { return stream.handed < chunk_count || stream.failed; });
    stream.slot = (stream.first + stream.handed) % chunk_count;
    return !stream.failed;
}

void hand_over(overlapped_stream& stream, std::size_t size, bool last) {
    const std::lock_guard held(stream.lock);
    if (size != 0) {
        stream.sizes[stream.slot] = size;
        ++stream.handed;
    }
    stream.last_handed = last;
    stream.changed.notify_one();
}

void write_behind(overlapped_stream* stream) {
    for (;;) {
        std::size_t slot = 0;
        std::size_t size = 0;
        {
            std::unique_lock held(stream->lock);
            stream->changed.wait(held, [&] { return stream->handed != 0 || stream->last_handed; });
            if (stream->handed == 0) {
                return;
            }
            slot = stream->first;
            size = stream->sizes[slot];
        }
        const bool written = write_all(stream->descriptor, chunk_at(*stream, slot), size);
        if (!written) {
            static constexpr unsigned char notice = 1;
            [[maybe_unused]] const ssize_t ignored = sys.write(failure_notice[1], &notice, 1);
        }
        const std::lock_guard held(stream->lock);
        if (!written) {
            stream->failed = true;
            stream->changed.notify_one();
            return;
        }
        stream->first = (stream->first + 1) % chunk_count;
        --stream->handed;
        if (stream->handed <= chunk_count / 2) {
            stream->changed.notify_one();
        }
    }
}

// ---- Starting and ending the thread -------------------------------------------------------------

// The pipe of failure notices, made with the first thread (pipe2 is not everywhere).
bool open_failure_notice() {
    if (failure_notice[0] >= 0) {
        return true;
    }
    if (sys.pipe(failure_notice) != 0) {
        return false;
    }
    for (const int end : failure_notice) {
        sys.fcntl(end, F_SETFD, FD_CLOEXEC);
    }
    sys.fcntl(failure_notice[1], F_SETFL, O_NONBLOCK);
    return true;
}

void close_failure_notice() {
    for (int& end : failure_notice) {
        sys.close(end);
        end = -1;
    }
}

// Where no thread or no memory is to be had, the file is written as it comes. The thread blocks
// every signal, so that one sent to the process waits while the caller's thread holds it off
// (as around giving a new file its name) instead of running the handler on the thread meanwhile.
void start_thread(overlapped_stream& stream) {
    stream.may_write_behind = false;
    if (!open_failure_notice()) {
        return;
    }
    stream.chunks =
        static_cast<unsigned char*>(std::aligned_alloc(page_size, chunk_size * chunk_count));
    if (stream.chunks == nullptr) {
        if (live_streams == nullptr) {
            close_failure_notice();
        }
        return;
    }
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        stream.worker = std::thread(write_behind, &stream);
    } catch (const std::system_error&) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!stream.worker.joinable()) {
        std::free(stream.chunks);
        stream.chunks = nullptr;
        if (live_streams == nullptr) {
            close_failure_notice();
        }
        return;
    }
    stream.next_live = live_streams;
    live_streams = &stream;
}

// Hands over the chunk being filled and waits until the thread has written everything or failed.
void end_thread(overlapped_stream& stream) {
    if (!threaded(&stream)) {
        return;
    }
    hand_over(stream, stream.filling ? stream.used : 0, true);
    stream.worker.join();
    if (stream.failed) {
        ++failed_behind;
    }
    std::free(stream.chunks);
    stream.chunks = nullptr;
    stream.filling = false;
    overlapped_stream** link = &live_streams;
    while (*link != &stream) {
        link = &(*link)->next_live;
    }
    *link = stream.next_live;
    if (live_streams == nullptr) {
        close_failure_notice();
    }
}

void end_every_thread() {
    while (live_streams != nullptr) {
        end_thread(*live_streams);
    }
}

// ---- The source and the sink --------------------------------------------------------------------

// Waits until `descriptor` has something to read, while a thread writes behind; false once one's
// write has failed. A regular file is always ready, so this costs one poll per buffer there.
bool input_or_no_failure(int descriptor) {
    pollfd waited[] = {{descriptor, POLLIN, 0}, {failure_notice[0], POLLIN, 0}};
    for (;;) {
        if (sys.poll(waited, 2, -1) >= 0) {
            return (waited[1].revents & POLLIN) == 0;
        }
        if (errno != EINTR) {
            return true;  // the read itself then waits, as without a thread
        }
    }
}

std::ptrdiff_t read_file(void* context, unsigned char* buffer, std::size_t size) {
    const int descriptor = static_cast<file_handle*>(context)->descriptor;
    if (live_streams != nullptr && !input_or_no_failure(descriptor)) {
        end_every_thread();
    }
    // A write behind that failed, whether found at a hand-over, by the wait above or after a
    // failed read, came first: every byte handed over was filtered from earlier input. The input
    // ends here instead, and that file's next write or its end fails.
    if (failed_behind != 0) {
        return 0;
    }
    const std::ptrdiff_t count = read_some(descriptor, buffer, size);
    if (count < 0) {
        // The run ends with this failure: no thread goes on while it is reported.
        end_every_thread();
        if (failed_behind != 0) {
            return 0;
        }
    }
    return count;
}

overlapped_stream* stream_of(file_handle& file, std::size_t size) {
    if (file.overlap == nullptr && size >= large_request) {
        file.overlap = new (std::nothrow) overlapped_stream{file.descriptor};
        struct stat status {};
        if (file.overlap != nullptr && sys.fstat(file.descriptor, &status) == 0) {
            file.overlap->may_write_behind = S_ISREG(status.st_mode) && usable_processors() > 1;
        }
    }
    return file.overlap;
}

bool write_behind_caller(overlapped_stream& stream, const unsigned char* data, std::size_t size) {
    bool failed = false;
    {
        const std::lock_guard held(stream.lock);
        failed = stream.failed;
    }
    while (!failed && size != 0) {
        if (!stream.filling) {
            failed = !wait_for_room(stream);
            stream.filling = true;
            stream.used = 0;
            continue;
        }
        const std::size_t count = std::min(size, chunk_size - stream.used);
        std::memcpy(chunk_at(stream, stream.slot) + stream.used, data, count);
        stream.used += count;
        data += count;
        size -= count;
        if (stream.used == chunk_size) {
            stream.filling = false;
            hand_over(stream, chunk_size, false);
        }
    }
    if (failed) {
        end_thread(stream);
    }
    return !failed;
}

bool write_file(void* context, const unsigned char* data, std::size_t size) {
    file_handle& file = *static_cast<file_handle*>(context);
    overlapped_stream* const stream = stream_of(file, size);
    if (threaded(stream)) {
        return write_behind_caller(*stream, data, size);
    }
    if (stream != nullptr && stream->failed) {
        return false;
    }
    const bool written = write_all(file.descriptor, data, size);
    if (written && stream != nullptr && stream->may_write_behind) {
        stream->written += static_cast<off_t>(size);
        if (stream->written >= overlap_threshold) {
            start_thread(*stream);
        }
    }
    return written;
}

}  // namespace

byte_source overlapped_source(file_handle& file) {
    return byte_source{read_file, &file};
}

byte_sink overlapped_sink(file_handle& file) {
    return byte_sink{write_file, &file};
}

bool wait_for_writes_behind(file_handle& file) {
    overlapped_stream* const stream = file.overlap;
    if (stream == nullptr) {
        return true;
    }
    end_thread(*stream);
    return !stream->failed;
}

bool end_overlap(file_handle& file) {
    overlapped_stream* const stream = file.overlap;
    if (stream == nullptr) {
        return true;
    }
    end_thread(*stream);
    const bool written = !stream->failed;
    if (!written) {
        --failed_behind;
    }
    delete stream;
    file.overlap = nullptr;
    return written;
}

}  // namespace brisol
