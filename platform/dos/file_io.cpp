// The file layer on DOS: the functions of platform/file_io.hpp, over the handle calls of int 0x21
// (dos.hpp). Every transfer is a read or a write of raw bytes on a handle; the text streams do
// all the translation.
//
// DOS gives a file no identity that crosses drive letters or spellings: `FW.`, `SUB.\FW`, a
// second drive on the same folder (SUBST, a network drive, DOSBox's MOUNT) all reach one file
// under a name that compares unequal. So the layer never decides by names whether the output is
// the input: an output that exists is written through a new file, which goes into the old
// file's place only once the input has been read to its end; only where no new file can be
// made is it written directly, and then only if its bytes show that it is another file.
//
// The layer's files, each for one concern, with what they share in layer.hpp:
//   transfers.cpp      reads and writes on a handle
//   names.cpp          names that open nothing, names for new files
//   console_file.cpp   standard output as a file: its first bytes, whether it is the output
//   new_file.cpp       files written from empty: the new file, the first cluster, reading back
//   copy_back.cpp      the new bytes copied back into the old file, or put in place by renames
//   renames.cpp        the new file under the old one's name, the old one given its name back
//   stopping.cpp       Ctrl-C and Abort at a critical error, and what a stop may do when
//
// This file's parts:
//   opening            names, the standard handles, files by name
//   the output         whether it is an existing file, or standard output's
//   rewriting          the replacement opened, committed or abandoned
#include "layer.hpp"

namespace brisol {

// ---- Opening ------------------------------------------------------------------------------------

file_name make_file_name(const std::string& typed) {
    return file_name{typed, dos::is_usable_name(typed) ? typed : native_name()};
}

file_handle standard_input() {
    file_handle file;
    file.handle = dos::standard_input_handle;
    return file;
}

// Standard output may be redirected into a file that holds nothing yet.
file_handle standard_output() {
    file_handle file;
    file.handle = dos::standard_output_handle;
    file.check_first_cluster = true;
    return file;
}

byte_source file_source(file_handle& file) {
    return byte_source{dos::read_file, &file};
}

byte_sink file_sink(file_handle& file) {
    return byte_sink{dos::write_file, &file};
}

// DOS opens no folder as a file.
bool open_for_reading(const file_name& name, file_handle& file) {
    return !name.native.empty() &&
           dos::open(name.native.c_str(), dos::read_only_access, file.handle);
}

// A device is opened as it is; a file is made with 5Bh, which takes no name that exists:
// relate_output() sends every file that exists through a replacement, so one that has appeared
// since is not emptied either. DOS empties no read-only file and makes no file over a folder,
// but not every system that serves DOS calls says so (DOSBox's FAT drives empty the one and add
// a second directory entry for the other): the name and the attributes are looked at first.
bool open_for_writing(const file_handle&, const file_name& name, file_handle& file) {
    const char* const native = name.native.c_str();
    constexpr std::uint16_t not_written =
        dos::attribute_read_only | dos::attribute_directory | dos::attribute_volume;
    std::uint16_t attributes = 0;
    if (name.native.empty() || dos::ends_in_a_folder(name.native) ||
        (dos::get_attributes(native, attributes) && (attributes & not_written) != 0)) {
        return false;
    }
    if (dos::open(native, dos::write_only_access, file.handle)) {
        if (dos::is_character_device(file.handle)) {
            return true;
        }
        dos::close(file.handle);
        file.handle = -1;
        return false;
    }
    std::uint16_t error = 0;
    if (!dos::create_new(native, 0, file.handle, error)) {
        return false;
    }
    file.written = written_bytes{};
    file.check_first_cluster = true;
    file.read_back_name = name.native;
    return true;
}

// Every write is done as it comes.
bool wait_for_writes(file_handle&) {
    return true;
}

// A file written from empty is read back once closed: a write that a system reported as done
// but did not make is a write that failed.
bool close_file(file_handle& file) {
    const int handle = file.handle;
    file.handle = -1;
    if (handle < 0) {
        return true;
    }
    if (!dos::close(handle) || file.failed) {
        return false;
    }
    if (file.read_back_name.empty()) {
        return true;
    }
    unsigned char* const buffer = new unsigned char[file_buffer_size];
    const bool same = dos::reads_back_as(file.read_back_name.c_str(), file.written, buffer,
                                         static_cast<std::uint16_t>(file_buffer_size));
    delete[] buffer;
    return same;
}

// DOS has no pipes: `|` on its command line goes through temporary files.
bool names_one_pipe(const file_name&, const file_name&) {
    return false;
}

// ---- The output ---------------------------------------------------------------------------------

namespace {

// Whether `output` names a file that exists, as DOS opens it.
bool names_a_file(const file_name& output) {
    int handle = -1;
    if (output.native.empty() || !dos::open(output.native.c_str(), dos::read_only_access, handle)) {
        return false;
    }
    const bool file = !dos::is_character_device(handle);
    dos::close(handle);
    return file;
}

}  // namespace

// Any file that exists may be the input under another name, so it counts as the input: the run
// writes it through a replacement, which is also right when the two are different files. Where
// the check of standard output fails, the output is refused as standard output's file would be.
output_relation relate_output(const file_handle&, const file_name&, const file_name& output,
                              const file_handle& console) {
    if (output.native.empty()) {
        return output_relation::other_file;
    }
    if (dos::console_may_write_to(console, output)) {
        return output_relation::console_file;
    }
    if (names_a_file(output)) {
        return output_relation::existing_file;
    }
    return output_relation::other_file;
}

// ---- Rewriting ----------------------------------------------------------------------------------

// The new file goes beside the old one (new_file.cpp), or where none can be made, the output is
// written directly.
bool open_replacement(const file_handle& input, const file_name& output, replacement& result) {
    result.target = output.native;
    std::uint16_t attributes = 0;
    constexpr std::uint16_t not_replaced =
        dos::attribute_read_only | dos::attribute_directory | dos::attribute_volume;
    int probe = -1;
    if (result.target.empty() || !dos::get_attributes(result.target.c_str(), attributes) ||
        (attributes & not_replaced) != 0 ||
        !dos::open(result.target.c_str(), dos::write_only_access, probe)) {
        return false;
    }
    dos::close(probe);
    result.attributes = attributes & (dos::attribute_hidden | dos::attribute_system);
    const std::size_t name_at = result.target.find_last_of("\\/:") + 1;
    return dos::make_new_file(result.target.substr(0, name_at), result.target.size() - name_at,
                              result) ||
           dos::open_directly(input, result);
}

// The input is closed first: the copy back writes the file, and the renames move it.
commit_outcome commit_replacement(replacement& pending, file_handle& input) {
    close_file(input);
    return dos::put_new_bytes_in_place(pending) ? commit_outcome::done
                                                : commit_outcome::write_failed;
}

void abandon_replacement(replacement& pending) {
    dos::close_new_file(pending);
    dos::remove_new_file_retried();
}

}  // namespace brisol
