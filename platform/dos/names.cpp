// DOS names: which a name typed by the user may be given to DOS as it stands, what a name's last
// part says (a folder, an extension alone, a short name made up for a long one), and the names
// of the new files that this layer makes.
#include <cstring>

#include "layer.hpp"

namespace brisol::dos {

namespace {

// The last name of a command tail that DOS may have cut short, which opens nothing. The entry
// point sets it once, from the process's command tail, before the run that asks about names
// begins; it is the process's, as that tail is.
struct cut_name_record {
    char typed[dos::name_buffer_size];
    bool set;
};
cut_name_record cut_name;

bool is_cut_name(const std::string& typed) {
    return cut_name.set && typed.size() < sizeof cut_name.typed &&
           std::memcmp(typed.c_str(), cut_name.typed, typed.size() + 1) == 0;
}

// Where the last part of `name` begins: after its folders, and after a drive named there (`C:`).
std::size_t last_part_start(const std::string& name) {
    std::size_t last = name.find_last_of("\\/") + 1;
    if (name.size() >= last + 2 && name[last + 1] == ':') {
        last += 2;
    }
    return last;
}

// Whether the last part of `name` is an extension alone (`.HEX`, `SUB\.HEX`). A DOS name has a
// name before its extension; DOSBox's FAT drives would make an entry with a blank one, its host
// folders a hidden host file.
bool has_no_base_name(const std::string& name) {
    const std::size_t last = last_part_start(name);
    return last < name.size() && name[last] == '.' && !ends_in_a_folder(name);
}

}  // namespace

void refuse_cut_name(const std::string& typed) {
    if (typed.size() < sizeof cut_name.typed) {
        std::memcpy(cut_name.typed, typed.c_str(), typed.size() + 1);
        cut_name.set = true;
    }
}

// A DOS name holds no `*` or `?`: DOS takes them as wildcards, and a call given one may open,
// empty or delete whichever file matches first.
bool is_usable_name(const std::string& typed) {
    return typed.size() <= longest_name && typed.find('\0') == std::string::npos &&
           typed.find_first_of("*?") == std::string::npos && !has_no_base_name(typed) &&
           !is_cut_name(typed);
}

// Whether `name` can only be a folder: its last part is empty (`SUB\`, `C:`, `\`) or dots
// alone (`.`, `..`, `SUB\.`). DOS reports no attributes for some of these, and DOSBox's FAT
// drives make a directory entry of any of them that is passed to a call that creates a file.
// (`NUL:` is a device.)
bool ends_in_a_folder(const std::string& name) {
    return name.find_first_not_of('.', last_part_start(name)) == std::string::npos;
}

// As DOSBox's host folders, Windows and Samba do (`FIRMWA~1.HEX` for `firmware-v1.hex`):
// renaming that file loses its long name, and the short one may then lead to another file.
bool may_be_a_short_alias(const std::string& name) {
    return name.find('~', last_part_start(name)) != std::string::npos;
}

// BRISxxxx.$$$ in `folder`, the digits from `number`; or, with `short_form`, a name no longer
// than `longest` (and than eight): `$` and digits, or a digit alone. A system that limits whole
// names more tightly than DOS's 128 bytes (DOSBox: 80) still takes that one wherever it takes
// the old file's.
std::string new_file_name(const std::string& folder, std::uint16_t number, bool short_form,
                          std::size_t longest) {
    const char* const digits = "0123456789ABCDEF";
    if (!short_form) {
        std::string name = folder + "BRIS";
        for (int shift = 12; shift >= 0; shift -= 4) {
            name += digits[(number >> shift) & 0x0F];
        }
        return name + ".$$$";
    }
    const std::size_t length = longest < 8 ? longest : 8;
    std::string name = folder + (length > 1 ? "$" : "");
    for (std::size_t i = length > 1 ? 1 : 0; i < length; ++i, number >>= 4) {
        name += digits[number & 0x0F];
    }
    return name;
}

}  // namespace brisol::dos
