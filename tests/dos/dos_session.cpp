#include "dos_session.hpp"

#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tool_runner.hpp"

namespace brisol_dos_test {

namespace {

using brisol_test::input_source;
using brisol_test::read_bytes;
using brisol_test::run_tool;
using brisol_test::write_bytes;

// DOSBox stops a run that hangs (a program waiting for a key, a crash) only this way.
constexpr const char* dosbox_patience_seconds = "120";

// Runs are numbered in the names of their files, 8.3 names: O0001.TXT, E10001.TXT.
constexpr std::size_t most_runs = 9999;

std::string run_digits(std::size_t number) {
    return std::string{
        static_cast<char>('0' + number / 1000 % 10), static_cast<char>('0' + number / 100 % 10),
        static_cast<char>('0' + number / 10 % 10), static_cast<char>('0' + number % 10)};
}

// Runs a host program, which must succeed; returns its standard output.
std::string run_tool(const fs::path& program, const std::vector<std::string>& arguments,
                     const fs::path& scratch) {
    fs::create_directories(scratch);
    const brisol_test::tool_result result =
        run_tool(program, {.arguments = arguments, .standard_input = input_source::null_device},
                 fs::current_path(), scratch);
    if (result.exit_status != 0) {
        std::string command = program.string();
        for (const std::string& argument : arguments) {
            command += ' ' + argument;
        }
        throw std::runtime_error(command + " failed (" + std::to_string(result.exit_status) +
                                 "): " + result.output + result.error_output);
    }
    return result.output;
}

std::string dos_line(const std::string& text) {
    return text + "\r\n";
}

}  // namespace

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(std::string("the environment does not name ") + name);
    }
    return value;
}

floppy_image::floppy_image(fs::path image, int root_entries, int kilobytes)
    : image_(std::move(image)) {
    scratch_ = image_.parent_path() / (image_.filename().string() + ".tools");
    fs::remove(image_);
    std::vector<std::string> arguments{"-C", image_.string(), std::to_string(kilobytes)};
    if (root_entries != 0) {
        arguments.insert(arguments.begin(), {"-r", std::to_string(root_entries)});
    }
    run_tool(environment("MKFS_FAT"), arguments, scratch_);
}

std::string floppy_image::run_mtool(const std::string& tool,
                                    const std::vector<std::string>& arguments) const {
    std::vector<std::string> words{"-c", tool, "-i", image_.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return run_tool(environment("MTOOLS"), words, scratch_);
}

void floppy_image::put(const std::string& name, const std::string& bytes) const {
    const fs::path file = scratch_ / "put";
    write_bytes(file, bytes);
    run_mtool("mcopy", {"-o", file.string(), "::" + name});
    if (get(name) != bytes) {
        throw std::runtime_error("mtools did not store " + name + " whole");
    }
}

std::string floppy_image::get(const std::string& name) const {
    const fs::path file = scratch_ / "get";
    fs::remove(file);
    run_mtool("mcopy", {"-n", "::" + name, file.string()});
    return read_bytes(file);
}

std::set<std::string> floppy_image::names() const {
    std::istringstream lines(run_mtool("mdir", {"-b", "::"}));
    std::set<std::string> result;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("::/")) {
            result.insert(line.substr(3));
        }
    }
    return result;
}

void floppy_image::make_folder(const std::string& name) const {
    run_mtool("mmd", {"::" + name});
}

void floppy_image::remove(const std::string& name) const {
    run_mtool("mdel", {"::" + name});
}

std::vector<std::string> floppy_image::entries(const std::string& folder) const {
    std::istringstream lines(run_mtool("mdir", {"-a", "-b", "::" + folder}));
    std::vector<std::string> result;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("::/")) {
            result.push_back(line.substr(3));
        }
    }
    return result;
}

std::string floppy_image::check() const {
    const brisol_test::tool_result result = brisol_test::run_tool(
        environment("FSCK_FAT"),
        {.arguments = {"-n", image_.string()}, .standard_input = input_source::null_device},
        fs::current_path(), scratch_);
    return result.exit_status == 0 ? std::string() : result.output + result.error_output;
}

void floppy_image::set_attribute(const std::string& name, const std::string& change) const {
    run_mtool("mattrib", {change, "::" + name});
}

std::string floppy_image::attributes(const std::string& name) const {
    const std::string line = run_mtool("mattrib", {"::" + name});
    std::string letters;
    for (const char c : line.substr(0, line.find("::/"))) {
        if (c != ' ') {
            letters += c;
        }
    }
    return letters;
}

std::size_t floppy_image::free_bytes() const {
    std::istringstream lines(run_mtool("mdir", {"::"}));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find(" bytes free");
        if (at != std::string::npos) {
            std::string digits;
            for (const char c : line.substr(0, at)) {
                if (c >= '0' && c <= '9') {
                    digits += c;
                }
            }
            return std::stoul(digits);
        }
    }
    throw std::runtime_error("mdir shows no free space");
}

void floppy_image::fill_leaving(const std::string& name, std::size_t left) const {
    const std::size_t free = free_bytes();
    if (free < left || free > 400 * 1024) {
        throw std::runtime_error("unexpected free space on " + image_.string());
    }
    put(name, std::string(free - left, '\0'));
    if (free_bytes() != left) {
        throw std::runtime_error("the filler left " + std::to_string(free_bytes()) + " bytes");
    }
}

dos_session::dos_session() {
    std::random_device entropy;
    for (;;) {
        root_ = fs::temp_directory_path() / ("brisol-dos-" + std::to_string(entropy()));
        if (fs::create_directory(root_)) {
            break;
        }
    }
    drive_c_ = root_ / "c";
    try {
        fs::create_directories(drive_c_ / "LOG");
        fs::copy_file(environment("BRISOL_COM"), drive_c_ / "BRISOL.COM");
        fs::copy_file(environment("USAGE_COM"), drive_c_ / "USAGE.COM");
        fs::copy_file(environment("STOP_AT_COM"), drive_c_ / "STOPAT.COM");
    } catch (...) {
        std::error_code error;
        fs::remove_all(root_, error);
        throw;
    }
}

dos_session::~dos_session() {
    allow_deletes();
    unmount_small_drives();
    if (std::getenv("BRISOL_DOS_KEEP") != nullptr) {
        std::fprintf(stderr, "kept the DOS session in %s\n", root_.c_str());
        return;
    }
    std::error_code error;
    fs::remove_all(root_, error);
}

fs::path dos_session::folder(const std::string& dos_folder) const {
    fs::path path = drive_c_;
    std::string part;
    std::istringstream parts(dos_folder);
    while (std::getline(parts, part, '\\')) {
        if (!part.empty()) {
            path /= part;
        }
    }
    fs::create_directories(path);
    return path;
}

floppy_image& dos_session::add_floppy(char drive, int root_entries, int kilobytes) {
    const fs::path image = root_ / (std::string(1, drive) + ".img");
    return floppies_.emplace_back(drive, floppy_image(image, root_entries, kilobytes)).second;
}

void dos_session::add_mount(char drive, const std::string& dos_folder) {
    mounts_.emplace_back(drive, folder(dos_folder));
}

bool dos_session::add_folder_without_deletes(const std::string& dos_folder) {
    return add_host_attribute(dos_folder, "a");
}

bool dos_session::add_folder_without_new_files(const std::string& dos_folder) {
    return add_host_attribute(dos_folder, "i");
}

bool dos_session::add_host_attribute(const std::string& dos_folder, const char* attribute) {
    const char* const chattr = std::getenv("CHATTR");
    const fs::path path = folder(dos_folder);
    if (chattr == nullptr || !fs::exists(chattr) ||
        brisol_test::run_tool(chattr,
                              {.arguments = {std::string("+") + attribute, path.string()},
                               .standard_input = input_source::null_device},
                              fs::current_path(), root_)
                .exit_status != 0) {
        return false;
    }
    host_attributes_.emplace_back(path, std::string("-") + attribute);
    return true;
}

void dos_session::allow_deletes() {
    for (const auto& [path, removal] : host_attributes_) {
        brisol_test::run_tool(
            std::getenv("CHATTR"),
            {.arguments = {removal, path.string()}, .standard_input = input_source::null_device},
            fs::current_path(), root_);
    }
    host_attributes_.clear();
}

std::optional<fs::path> dos_session::add_small_drive(char drive, std::size_t bytes) {
    const fs::path path = root_ / (std::string("drive-") + drive);
    fs::create_directories(path);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return std::nullopt;
    }
    small_drives_.push_back(path);
    mounts_.emplace_back(drive, path);
    return path;
}

void dos_session::unmount_small_drives() {
    for (const fs::path& path : small_drives_) {
        ::umount(path.c_str());
    }
    small_drives_.clear();
}

const floppy_image& dos_session::floppy(char drive) const {
    for (const auto& [letter, image] : floppies_) {
        if (letter == drive) {
            return image;
        }
    }
    throw std::invalid_argument(std::string("no floppy image in drive ") + drive);
}

std::size_t dos_session::add_run(const std::string& current_folder, const std::string& arguments,
                                 const run_options& options) {
    const std::size_t run = ++runs_;
    if (run > most_runs || current_folder.size() < 2 || current_folder[1] != ':') {
        throw std::invalid_argument("a run is in a folder with its drive: " + current_folder);
    }
    const std::string log = "C:\\LOG\\";
    std::string command = "C:\\" + options.program + ' ' + arguments;
    if (options.standard_input) {
        write_bytes(drive_c_ / "LOG" / ("I" + run_digits(run) + ".TXT"), *options.standard_input);
        command += " <" + log + "I" + run_digits(run) + ".TXT";
    }
    command += options.console_redirection.empty() ? " >" + log + "O" + run_digits(run) + ".TXT"
                                                   : " " + options.console_redirection;
    const std::string folder_path = current_folder.substr(2);
    batch_lines_.push_back(current_folder.substr(0, 2));
    batch_lines_.push_back("CD " + (folder_path.empty() ? std::string("\\") : folder_path));
    batch_lines_.push_back(command);
    // A failed IF still makes its redirection's file, so each test writes a file of its own:
    // empty, or holding the digit.
    for (const char level : {'1', '2'}) {
        batch_lines_.push_back(std::string("IF ERRORLEVEL ") + level + " ECHO " + level + " >" +
                               log + "E" + level + run_digits(run) + ".TXT");
    }
    return run;
}

void dos_session::run() {
    std::string batch;
    for (const std::string& line : batch_lines_) {
        batch += dos_line(line);
    }
    batch += dos_line("C:");
    batch += dos_line("ECHO done >C:\\LOG\\DONE.TXT");
    write_bytes(drive_c_ / "RUN.BAT", batch);
    write_bytes(root_ / "dosbox.conf",
                "[sdl]\nfullscreen=false\n[dosbox]\nmemsize=16\n[cpu]\ncore=auto\ncycles=max\n"
                "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\ntandy=off\n"
                "[sblaster]\nsbtype=none\n[gus]\ngus=false\n");

    std::vector<std::string> arguments{dosbox_patience_seconds,
                                       environment("DOSBOX"),
                                       "-noconsole",
                                       "-conf",
                                       (root_ / "dosbox.conf").string(),
                                       "-c",
                                       "mount c \"" + drive_c_.string() + "\""};
    for (const auto& [drive, image] : floppies_) {
        arguments.push_back("-c");
        arguments.push_back(std::string("imgmount ") + drive + " \"" + image.path().string() +
                            "\" -t floppy");
    }
    for (const auto& [drive, path] : mounts_) {
        arguments.push_back("-c");
        arguments.push_back(std::string("mount ") + drive + " \"" + path.string() + "\"");
    }
    for (const char* command : {"c:", "call RUN.BAT", "exit"}) {
        arguments.push_back("-c");
        arguments.push_back(command);
    }
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    const brisol_test::tool_result result =
        run_tool(environment("TIMEOUT"),
                 {.arguments = arguments, .standard_input = input_source::null_device},
                 fs::current_path(), root_);
    allow_deletes();
    if (!fs::exists(drive_c_ / "LOG" / "DONE.TXT")) {
        throw std::runtime_error("the batch did not run to its end; DOSBox exited with " +
                                 std::to_string(result.exit_status) + ":\n" + result.output +
                                 result.error_output);
    }
}

dos_result dos_session::result(std::size_t run) const {
    const fs::path log = drive_c_ / "LOG";
    const auto level = [&](char digit) {
        return !read_bytes(log / (std::string("E") + digit + run_digits(run) + ".TXT")).empty();
    };
    const fs::path console = log / ("O" + run_digits(run) + ".TXT");
    return dos_result{fs::exists(console) ? read_bytes(console) : std::string(), level('2')   ? 2
                                                                                 : level('1') ? 1
                                                                                              : 0};
}

}  // namespace brisol_dos_test
