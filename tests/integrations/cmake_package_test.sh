#!/usr/bin/env bash
# The CMake package of an installed Brisol, in a firmware build (firmware/, cross-compiled for a
# 32-bit bare-metal target) and in the snippet of doc/integrations.md, under one generator:
# images rewritten in place after the link and into a new file, that new file rebuilt when its
# input changes, an image that cannot be rewritten failing the build with Brisol's message on
# every build until it can, and a FILES argument whose variable is empty refused.
#
#   cmake_package_test.sh PREFIX GENERATOR
# shellcheck source=tests/integrations/common.sh
. "$(dirname "$0")/common.sh"
skip_without objcopy gcc
prefix=$(installed_prefix "$1")
generator=$2
brisol=$prefix/bin/brisol
project=$source_dir/tests/integrations/firmware
expected=$examples/firmware.fixed.hex

# Blanks in every folder of the build, and in the names of images.
work="$scratch/firm ware"
build="$work/build dir"
mkdir -p "$work"
cp "$examples/firmware.hex" "$work/boot.hex"

configure() {
    cmake -S "$project" -B "$build" -G "$generator" --toolchain "$project/toolchain.cmake" \
        -DCMAKE_PREFIX_PATH="$prefix" -DBOOT_IMAGE="$work/boot.hex" "$@" >"$work/log" 2>&1
}
build() {
    timeout 120 cmake --build "$build" </dev/null >"$work/log" 2>&1
}

configure || fail "configure: $(cat "$work/log")"
build || fail "the build fails: $(cat "$work/log")"
for image in blinky "blinky table"; do
    stamped="$build/$image.stamped.hex"
    bare_rewrite "$stamped" "$work/expected.hex"
    expect_same_file "$work/expected.hex" "$build/$image.hex" "$image.hex rewritten in place"
    cmp -s "$stamped" "$build/$image.hex" && fail "$image.hex was left as stamped"
done
expect_same_file "$expected" "$build/boot fixed.hex" "the new file from boot.hex"
grep -q 'Brisol Check' "$work/log" && fail "a successful build shows Brisol's banner: $(cat "$work/log")"

# The new file follows its input.
cp "$build/blinky table.stamped.hex" "$work/boot.hex"
build || fail "the build after boot.hex changed fails: $(cat "$work/log")"
bare_rewrite "$work/boot.hex" "$work/expected.hex"
expect_same_file "$work/expected.hex" "$build/boot fixed.hex" "the new file after boot.hex changed"

# An image in a folder where no new file can be made, as brisol needs for a rewrite in place.
mkdir "$work/sdk"
cp "$examples/firmware.hex" "$work/sdk/boot loader.hex"
chmod a-w "$work/sdk"
configure "-DEXTRA_IMAGES=$work/sdk/boot loader.hex" || fail "configure: $(cat "$work/log")"
for attempt in first second; do
    if build; then
        fail "the $attempt build succeeds with an image that cannot be rewritten"
    fi
    grep -q "^Couldn't open output file : $work/sdk/boot loader.hex\$" "$work/log" ||
        fail "the $attempt failed build does not show Brisol's message: $(cat "$work/log")"
    expect_same_file "$examples/firmware.hex" "$work/sdk/boot loader.hex" "the image not rewritten"
done
chmod u+w "$work/sdk"
build || fail "the build fails once the image can be rewritten: $(cat "$work/log")"
expect_same_file "$expected" "$work/sdk/boot loader.hex" "the image once it can be rewritten"

# FILES ${VARIABLE} with the variable misspelt: refused when the build is configured.
if configure -DEXTRA_IMAGES= -DEMPTY_FILES=ON; then
    fail "a FILES argument without a file is accepted"
fi
grep -q 'brisol_rewrite_hex: no value after FILES' "$work/log" ||
    fail "the empty FILES argument is not reported: $(cat "$work/log")"

# The guide's snippet, after the lines that make the firmware program it names.
readme_dir="$scratch/read me"
mkdir "$readme_dir"
cp "$project/blinky.c" "$readme_dir/"
cp "$examples/firmware.hex" "$readme_dir/bootloader.hex"
{
    printf 'cmake_minimum_required(VERSION 3.25)\nproject(blinky C)\n'
    printf 'add_executable(blinky blinky.c)\n'
    guide_block cmake
} >"$readme_dir/CMakeLists.txt"
if cmake -S "$readme_dir" -B "$readme_dir/build" -G "$generator" \
    --toolchain "$project/toolchain.cmake" -DCMAKE_PREFIX_PATH="$prefix" >"$work/log" 2>&1 &&
    timeout 120 cmake --build "$readme_dir/build" </dev/null >"$work/log" 2>&1; then
    expect_same_file "$expected" "$readme_dir/build/bootloader.fixed.hex" "the guide: the new file"
    bare_rewrite "$readme_dir/build/blinky.hex" "$work/expected.hex"
    expect_same_file "$work/expected.hex" "$readme_dir/build/blinky.hex" "the guide: the image"
else
    fail "the guide's snippet does not build: $(cat "$work/log")"
fi
finish
