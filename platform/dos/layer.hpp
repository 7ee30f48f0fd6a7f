// The DOS file layer's own declarations, shared by its files (file_io.cpp gives the map): the
// constants of the handle calls, and what each file offers the others. None of it is part of the
// interface, platform/file_io.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dos.hpp"
#include "file_io.hpp"

namespace brisol::dos {

// The longest name that DOS takes whole: its name buffer less the terminating NUL. A longer one
// is never passed on, since DOS might cut it short and open another file. (Within a name, DOS
// cuts each folder or file name to eight letters and an extension of three, as always.)
inline constexpr std::size_t longest_name = name_buffer_size - 1;

// Read and write count in 16 bits; the buffers are smaller anyway.
inline constexpr std::size_t largest_transfer = 0xFE00;

inline constexpr int standard_input_handle = 0;
inline constexpr int standard_output_handle = 1;

inline constexpr std::uint8_t read_only_access = 0;
inline constexpr std::uint8_t write_only_access = 1;
inline constexpr std::uint8_t read_write_access = 2;
inline constexpr std::uint8_t from_start = 0;
inline constexpr std::uint8_t from_position = 1;
inline constexpr std::uint8_t from_end = 2;

inline std::uint16_t smaller(std::uint32_t size, std::size_t limit) {
    return static_cast<std::uint16_t>(size < limit ? size : limit);
}

// ---- transfers.cpp: reads and writes on a handle ------------------------------------------------

// The byte source and sink of a file_handle.
std::ptrdiff_t read_file(void* context, unsigned char* buffer, std::size_t size);
bool write_file(void* context, const unsigned char* data, std::size_t size);
// Writes all of `data`; what it stored on standard output counts as written there even if it
// failed.
bool write_all(int handle, const unsigned char* data, std::size_t size);
void add_written(written_bytes& written, const unsigned char* data, std::size_t size);
// The size of an open file; its position goes to its start.
bool file_size(int handle, std::uint32_t& size);
// Whether the handle is open on a character device; false where DOS does not say.
bool is_character_device(int handle);

// ---- names.cpp: what DOS may be given, and names for new files ----------------------------------

// Whether `typed` may be passed to DOS as it stands (make_file_name()).
bool is_usable_name(const std::string& typed);
// Whether `name` can only be a folder.
bool ends_in_a_folder(const std::string& name);
// Whether the last part of `name` may be a short name that the system made up for a long one.
bool may_be_a_short_alias(const std::string& name);
// BRISxxxx.$$$ in `folder`, or with `short_form` a name no longer than `longest` (and than eight).
std::string new_file_name(const std::string& folder, std::uint16_t number, bool short_form,
                          std::size_t longest);

// ---- console_file.cpp: standard output as a file ------------------------------------------------

// Keeps what this run writes to standard output.
void record_console_text(const unsigned char* data, std::size_t size);
// Whether standard output may take its first bytes: a device, or a file that is not empty or
// whose drive shows a free cluster.
bool console_may_start(int handle);
// Whether standard output may go to the file that `output` names; true where a call fails.
bool console_may_write_to(const file_handle& console, const file_name& output);

// ---- new_file.cpp: files written from empty -----------------------------------------------------

// Whether the drive of the open file shows a free cluster, which a file that holds no byte
// needs for its first.
bool drive_has_a_free_cluster(int handle);
// Whether the file `name`, opened anew, holds just what was written; read through `buffer`.
bool reads_back_as(const char* name, const written_bytes& expected, unsigned char* buffer,
                   std::uint16_t buffer_size);
// Makes the new file of a replacement in `folder`; the last part of the old file's name is
// `longest` characters long.
bool make_new_file(const std::string& folder, std::size_t longest, replacement& result);
// Where no new file can be made: the output itself, emptied, if it is certainly not the input.
bool open_directly(const file_handle& input, replacement& result);

// ---- copy_back.cpp: the new bytes put in the old file's place -----------------------------------

// Whether the complete new file's bytes are in the old file's place, copied back or by renames.
bool put_new_bytes_in_place(replacement& pending);

// ---- renames.cpp: the new file under the old one's name -----------------------------------------

// Deletes a file, whatever its attributes.
bool remove_file(const char* name);
// Whether the new file, closed, holds the old file's name by renames; with `old_file_whole`,
// a new file that does not get there is deleted.
bool replace_by_rename(replacement& pending, bool old_file_whole, unsigned char* buffer,
                       std::uint16_t buffer_size);

// ---- stopping.cpp: what a stop may do when ------------------------------------------------------

// The new file of a rewrite in place, which a stop removes: its name and handle as it is made,
// its handle as it is opened again (-1 once closed), its name no more once the renames have it.
void track_new_file(const replacement& pending);
void track_new_file_handle(int handle);
void forget_new_file_name();
// Closes the new file.
bool close_new_file(replacement& pending);
// Whether the new file is gone; the second tries once more.
bool remove_new_file();
bool remove_new_file_retried();
// Whether a stop may end the run where it stands.
bool may_stop_now();
// While the old file is changed or replaced, a stop waits; at the end, with `in_place` false,
// the run goes on to report the failure.
void begin_putting_in_place();
void end_putting_in_place(bool in_place);

}  // namespace brisol::dos
