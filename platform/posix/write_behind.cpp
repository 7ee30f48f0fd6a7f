// Writing behind on POSIX systems.
//
// A sink is looked at on its first large write: a writer whose buffer is smaller than
// `large_request` (the console's) never gets a thread. A regular file gets one once
// `threshold` bytes of it are written, where the process may run on two processors or more;
// before, and everywhere else, and where no thread or memory for its chunks is to be had, writes
// are done at once.
//
// The caller fills a chunk and hands it over; the thread writes the oldest handed chunk and gives
// it back. Reading gets no thread: from the page cache a read costs about the copy a thread would
// add, and the kernel reads ahead from the disk by itself.
//
// Its parts:
//   transfers         reads and writes taken up again where the system moved less or was stopped
//   the notice        of a failed write behind, which a read waits on
//   the two sides     the thread's loop, and the caller's filling and handing over of chunks
//   the thread        started once enough is written, ended once its chunks are written
//   source and sink   what the text streams call
#include "write_behind.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "system_calls.hpp"

namespace brisol::posix {

namespace {

constexpr std::size_t large_request = 64 * 1024;
// Below this a thread and its chunks cost more than the overlap saves.
constexpr off_t threshold = 4 * 1024 * 1024;
// Large chunks, and a caller that waits for room woken only once half of them are free: each wait
// on a busy processor can cost the caller its turn.
constexpr std::size_t chunk_size = 1024 * 1024;
constexpr std::size_t chunk_count = 4;

}  // namespace

// A file's writing behind: its thread and chunks, and what the caller and the thread share.
struct write_behind_stream {
    explicit write_behind_stream(int written_to) : descriptor(written_to) {}

    int descriptor;
    bool may_write_behind = false;  // a regular file, its thread not started yet
    off_t written = 0;              // bytes written before the thread
    unsigned char* chunks = nullptr;
    bool threaded = false;  // `worker` runs, or has ended and is not yet joined
    pthread_t worker{};
    int failure_notice = -1;  // where the thread tells of a failed write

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
};

namespace {

// ---- Transfers ----------------------------------------------------------------------------------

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

// ---- The notice of a failed write ---------------------------------------------------------------

// A pipe, open while any file is written behind: a thread whose write fails puts a byte into it,
// and every read waits on it as well as on its own file. The read is of another file than the
// failed write, the run's input, whose handle knows nothing of the output it is read for, so the
// notice is the process's; its byte stays until the last thread is ended.
int notice[2] = {-1, -1};
std::size_t threads_noticed = 0;  // touched by the caller's thread alone

// The end the thread writes to; -1 if no pipe is to be had (pipe2 is not everywhere).
int hold_failure_notice() {
    if (threads_noticed == 0) {
        if (sys.pipe(notice) != 0) {
            return -1;
        }
        // Without these the notice still works: the thread writes one byte, and nothing is run.
        for (const int end : notice) {
            sys.fcntl(end, F_SETFD, FD_CLOEXEC);
        }
        sys.fcntl(notice[1], F_SETFL, O_NONBLOCK);
    }
    ++threads_noticed;
    return notice[1];
}

void let_go_of_failure_notice() {
    if (--threads_noticed == 0) {
        for (int& end : notice) {
            sys.close(end);
            end = -1;
        }
    }
}

// Waits until `descriptor` has something to read, while a thread writes behind; false once one's
// write has failed. A regular file is always ready, so this costs one poll per buffer there.
bool input_or_no_failure(int descriptor) {
    if (threads_noticed == 0) {
        return true;
    }
    pollfd waited[] = {{descriptor, POLLIN, 0}, {notice[0], POLLIN, 0}};
    for (;;) {
        if (sys.poll(waited, 2, -1) >= 0) {
            return (waited[1].revents & POLLIN) == 0;
        }
        if (errno != EINTR) {
            return true;  // the read itself then waits, as without a thread
        }
    }
}

// ---- The two sides ------------------------------------------------------------------------------

unsigned char* chunk_at(const write_behind_stream& stream, std::size_t slot) {
    return stream.chunks + slot * chunk_size;
}

void* write_handed_chunks(void* argument) {
    write_behind_stream& stream = *static_cast<write_behind_stream*>(argument);
    for (;;) {
        std::size_t slot = 0;
        std::size_t size = 0;
        {
            std::unique_lock held(stream.lock);
            stream.changed.wait(held, [&] { return stream.handed != 0 || stream.last_handed; });
            if (stream.handed == 0) {
                return nullptr;
            }
            slot = stream.first;
            size = stream.sizes[slot];
        }
        const bool written = write_all(stream.descriptor, chunk_at(stream, slot), size);
        if (!written) {
            static constexpr unsigned char failed = 1;
            [[maybe_unused]] const ssize_t ignored = sys.write(stream.failure_notice, &failed, 1);
        }
        const std::lock_guard held(stream.lock);
        if (!written) {
            stream.failed = true;
            stream.changed.notify_one();
            return nullptr;
        }
        stream.first = (stream.first + 1) % chunk_count;
        --stream.handed;
        if (stream.handed <= chunk_count / 2) {
            stream.changed.notify_one();
        }
    }
}

// Waits for a free chunk, the one after those handed over; false once a write has failed.
bool wait_for_room(write_behind_stream& stream) {
    std::unique_lock held(stream.lock);
    stream.changed.wait(held, [&] { return stream.handed < chunk_count || stream.failed; });
    stream.slot = (stream.first + stream.handed) % chunk_count;
    return !stream.failed;
}

void hand_over(write_behind_stream& stream, std::size_t size, bool last) {
    const std::lock_guard held(stream.lock);
    if (size != 0) {
        stream.sizes[stream.slot] = size;
        ++stream.handed;
    }
    stream.last_handed = last;
    stream.changed.notify_one();
}

// ---- The thread ---------------------------------------------------------------------------------

// The processors this process may run on (sched_getaffinity fails only for arguments never
// given here).
int usable_processors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    return CPU_COUNT(&set);
#else
    return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
#endif
}

// The thread blocks every signal, so that one sent to the process waits while the caller's thread
// holds it off (as around giving a new file its name) instead of running the handler on the
// thread meanwhile.
void start_thread(write_behind_stream& stream) {
    stream.may_write_behind = false;
    void* const chunks = sys.mmap(nullptr, chunk_size * chunk_count, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (chunks == MAP_FAILED) {
        return;
    }
    stream.failure_notice = hold_failure_notice();
    if (stream.failure_notice < 0) {
        ::munmap(chunks, chunk_size * chunk_count);
        return;
    }
    stream.chunks = static_cast<unsigned char*>(chunks);
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    stream.threaded =
        sys.pthread_create(&stream.worker, nullptr, write_handed_chunks, &stream) == 0;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!stream.threaded) {
        ::munmap(stream.chunks, chunk_size * chunk_count);
        stream.chunks = nullptr;
        let_go_of_failure_notice();
    }
}

// Hands over the chunk being filled and waits until the thread has written everything or failed.
void end_thread(write_behind_stream& stream) {
    if (!stream.threaded) {
        return;
    }
    hand_over(stream, stream.filling ? stream.used : 0, true);
    ::pthread_join(stream.worker, nullptr);
    stream.threaded = false;
    ::munmap(stream.chunks, chunk_size * chunk_count);
    stream.chunks = nullptr;
    stream.filling = false;
    let_go_of_failure_notice();
}

// ---- Source and sink ----------------------------------------------------------------------------

// A write behind that failed ends the input here: what is read from then on could only be
// written after bytes that are lost. Its failure is the caller's to report, as it waits for the
// writes.
std::ptrdiff_t read_file(void* context, unsigned char* buffer, std::size_t size) {
    const int descriptor = static_cast<file_handle*>(context)->descriptor;
    if (!input_or_no_failure(descriptor)) {
        return 0;
    }
    return read_some(descriptor, buffer, size);
}

write_behind_stream* stream_of(file_handle& file, std::size_t size) {
    if (file.behind == nullptr && size >= large_request) {
        file.behind = new write_behind_stream(file.descriptor);
        struct stat status {};
        file.behind->may_write_behind = sys.fstat(file.descriptor, &status) == 0 &&
                                        S_ISREG(status.st_mode) && usable_processors() > 1;
    }
    return file.behind;
}

bool write_behind_caller(write_behind_stream& stream, const unsigned char* data, std::size_t size) {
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
    write_behind_stream* const stream = stream_of(file, size);
    if (stream != nullptr && stream->threaded) {
        return write_behind_caller(*stream, data, size);
    }
    if (stream != nullptr && stream->failed) {
        return false;
    }
    const bool written = write_all(file.descriptor, data, size);
    if (written && stream != nullptr && stream->may_write_behind) {
        stream->written += static_cast<off_t>(size);
        if (stream->written >= threshold) {
            start_thread(*stream);
        }
    }
    return written;
}

}  // namespace

byte_source descriptor_source(file_handle& file) {
    return byte_source{read_file, &file};
}

byte_sink descriptor_sink(file_handle& file) {
    return byte_sink{write_file, &file};
}

bool wait_for_writes_behind(file_handle& file) {
    write_behind_stream* const stream = file.behind;
    if (stream == nullptr) {
        return true;
    }
    end_thread(*stream);
    return !stream->failed;
}

bool end_writes_behind(file_handle& file) {
    const bool written = wait_for_writes_behind(file);
    delete file.behind;
    file.behind = nullptr;
    return written;
}

}  // namespace brisol::posix
