// The renames that put the new file of a rewrite in place under the old one's name, where its
// bytes cannot be copied back (copy_back.cpp), and that give the old file its name back should
// the new one not take it; the attributes that the new file must have there.
#include "layer.hpp"

namespace brisol::dos {

namespace {

// A call that fails, as after Fail or Abort at a critical error, is made once more; a stop
// that an Abort asks for waits until the new file has its place.
template <typename Call>
bool with_one_retry(Call call) {
    return call() || call();
}

bool exists(const char* name) {
    std::uint16_t attributes = 0;
    return dos::get_attributes(name, attributes);
}

// A rename, made once more if it fails; a call that reports failure may have renamed the file
// all the same, which the names then show.
bool rename_file(const char* from, const char* to) {
    return with_one_retry([&] { return dos::rename(from, to) || (!exists(from) && exists(to)); });
}

// Moves the old file to a free name beside the new one, which differs from it in its last
// character.
bool move_aside(const char* target, std::string& aside) {
    for (const char last : {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}) {
        aside.back() = last;
        if (!exists(aside.c_str())) {
            return rename_file(target, aside.c_str());
        }
    }
    return false;
}

}  // namespace

// The attributes go first, so that none of them keeps DOS from deleting the file.
bool remove_file(const char* name) {
    dos::set_attributes(name, 0);
    return dos::remove(name);
}

// The new file, complete, takes the old one's name. The old file first moves aside and is
// deleted last, once the name reads back as the new bytes, so that the name holds a whole file
// but between the two renames, and the old file takes its name back should the new one not
// take it. The new file was made with the old one's hidden and system bits, which a rename
// keeps; they are set once more (DOSBox's FAT drives ignore the call) and must be there. A name
// that may stand for a long one is not renamed.
//
// With `old_file_whole`, the old file holds its old bytes: where it keeps or takes back its
// name, the new file is deleted.
bool replace_by_rename(replacement& pending, bool old_file_whole, unsigned char* buffer,
                       std::uint16_t buffer_size) {
    forget_new_file_name();
    const char* const target = pending.target.c_str();
    const char* const new_file = pending.temporary.c_str();
    const auto old_file_named = [&] {
        if (old_file_whole) {
            with_one_retry([&] { return remove_file(new_file); });
        }
        return false;
    };
    std::string aside = pending.temporary;
    if (may_be_a_short_alias(pending.target) || !move_aside(target, aside)) {
        return old_file_named();
    }
    if (!rename_file(new_file, target)) {
        return rename_file(aside.c_str(), target) && old_file_named();
    }
    constexpr std::uint16_t kept_bits =
        dos::attribute_hidden | dos::attribute_system | dos::attribute_archive;
    const std::uint16_t wanted = pending.attributes | dos::attribute_archive;
    std::uint16_t attributes = 0;
    with_one_retry([&] { return dos::set_attributes(target, wanted); });
    const bool kept = with_one_retry([&] { return dos::get_attributes(target, attributes); }) &&
                      (attributes & kept_bits) == wanted;
    return with_one_retry(
               [&] { return reads_back_as(target, pending.file.written, buffer, buffer_size); }) &&
           with_one_retry([&] { return remove_file(aside.c_str()); }) && kept;
}

}  // namespace brisol::dos
