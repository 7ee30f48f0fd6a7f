// Runs BRISOL.COM under DOSBox, many runs per DOSBox start. A session is a scratch folder that
// DOSBox mounts as C:, holding the programs, a folder per run that the test fills first, and
// RUN.BAT, which makes each run in its folder with its standard input and output redirected
// and writes down its exit status (ERRORLEVEL). Floppy images made with dosfstools and mtools
// can be mounted as further drives, and so can C:'s own folders, a second name for the same
// files. A folder can be made one where DOS deletes no file.
//
// A small tmpfs, mounted by the test (as root), can be a drive that fills up.
//
// Needs dosbox and timeout, and for the images mkfs.fat, fsck.fat and mtools, for a folder
// without deletes or new files chattr; their paths come from the environment (DOSBOX, TIMEOUT,
// MKFS_FAT, FSCK_FAT, MTOOLS, CHATTR), set by the DOS build's CTest file, as do
// those of the programs (BRISOL_COM, USAGE_COM, STOP_AT_COM), which C:\ holds. With
// BRISOL_DOS_KEEP set, the session's folder stays for a look afterwards.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brisol_dos_test {

namespace fs = std::filesystem;

// A FAT floppy image, of 360 KiB unless told otherwise, filled and read through mtools while
// DOSBox is not running.
class floppy_image {
  public:
    // With mkfs.fat's root folder (112 entries on 360 KiB) unless `root_entries` says otherwise.
    explicit floppy_image(fs::path image, int root_entries = 0, int kilobytes = 360);

    const fs::path& path() const { return image_; }
    // Names may hold folders: `R01/FW.HEX`.
    void put(const std::string& name, const std::string& bytes) const;
    std::string get(const std::string& name) const;
    void make_folder(const std::string& name) const;
    void remove(const std::string& name) const;
    // The names in the root folder, in capitals.
    std::set<std::string> names() const;
    // Every entry of a folder (empty for the root), hidden ones and any twice-listed one included,
    // as mdir shows them, in order: `R01/FW.HEX`.
    std::vector<std::string> entries(const std::string& folder) const;
    // What fsck.fat -n finds wrong; empty for a clean file system.
    std::string check() const;
    // "+r", "+h", ...
    void set_attribute(const std::string& name, const std::string& change) const;
    // The attribute letters mattrib shows for a file, e.g. "AR".
    std::string attributes(const std::string& name) const;
    std::size_t free_bytes() const;
    // Takes up all but `left` bytes of the free space with a file of zeros.
    void fill_leaving(const std::string& name, std::size_t left) const;

  private:
    std::string run_mtool(const std::string& tool, const std::vector<std::string>& arguments) const;

    fs::path image_;
    fs::path scratch_;
};

struct dos_result {
    std::string console;  // the bytes written to standard output
    int exit_status;      // 0, 1, or 2 for anything higher
};

class dos_session {
  public:
    dos_session();
    ~dos_session();
    dos_session(const dos_session&) = delete;
    dos_session& operator=(const dos_session&) = delete;

    // The host folder that DOSBox sees as C:\ followed by `dos_folder` (`T01`, `T01\SUB`); made
    // if need be.
    fs::path folder(const std::string& dos_folder) const;

    // A floppy image, mounted when the session runs as `drive` (A, B or D): 360 KiB or 1440.
    floppy_image& add_floppy(char drive, int root_entries = 0, int kilobytes = 360);
    const floppy_image& floppy(char drive) const;

    // C:\ followed by `dos_folder` (`T01`, or empty for the root) mounted as `drive` too.
    void add_mount(char drive, const std::string& dos_folder);

    // C:\ followed by `dos_folder` made append-only on the host while the session runs (chattr
    // +a, as root): DOS makes files there and writes to them, but deletes and renames none.
    // False where chattr is missing or refuses.
    bool add_folder_without_deletes(const std::string& dos_folder);
    // The same, immutable (chattr +i): DOS makes no file there, but writes to the files it holds.
    bool add_folder_without_new_files(const std::string& dos_folder);

    // A tmpfs of `bytes` mounted on the host for the session and as `drive` under DOSBox (its
    // host path, where the test puts files first); nothing where the mount is refused, as it is
    // but to root. DOSBox reports a fixed free space for it and writes to it through buffers.
    std::optional<fs::path> add_small_drive(char drive, std::size_t bytes);

    struct run_options {
        std::optional<std::string> standard_input;  // redirected from a file with <
        // The redirection of standard output as written on the command line (`>OUT.TXT`,
        // `>>LOG.TXT`), for a run whose console text a file of its own holds; by default it goes
        // to a file of the session's, which result() returns.
        std::string console_redirection;
        std::string program = "BRISOL.COM";
    };

    // A run of `program arguments` in the current folder `current_folder` (`C:\T01`, `A:\`).
    // Returns its number, for result().
    std::size_t add_run(const std::string& current_folder, const std::string& arguments,
                        const run_options& options);
    std::size_t add_run(const std::string& current_folder, const std::string& arguments) {
        return add_run(current_folder, arguments, run_options{});
    }

    // A command of DOSBox's shell between the runs, such as VER SET.
    void add_command(const std::string& line) { batch_lines_.push_back(line); }

    // Starts DOSBox once for every run added; throws if the batch did not run to its end.
    void run();

    dos_result result(std::size_t run) const;

  private:
    bool add_host_attribute(const std::string& dos_folder, const char* attribute);
    void allow_deletes();
    void unmount_small_drives();

    fs::path root_;
    fs::path drive_c_;
    std::vector<std::string> batch_lines_;
    std::deque<std::pair<char, floppy_image>> floppies_;  // each stays where it is made
    std::vector<std::pair<char, fs::path>> mounts_;
    std::vector<std::pair<fs::path, std::string>> host_attributes_;  // and how to take each off
    std::vector<fs::path> small_drives_;
    std::size_t runs_ = 0;
};

// The value of an environment variable that the DOS build's CTest file sets.
std::string environment(const char* name);

}  // namespace brisol_dos_test
