#!/usr/bin/env bash
# extra/platformio/brisol.py, the PlatformIO extra script, in the guide's platformio.ini under
# SCons, with platformio/SConstruct in PlatformIO's place (PlatformIO itself, its platforms and
# toolchains are not run): the firmware's image rewritten in place after it is built, again
# when it is built again, a run that fails (a file-size limit that the rewritten image exceeds)
# failing the build with Brisol's message and leaving the image as it was, until a build
# succeeds; the program named by custom_brisol, and none found.
#
#   platformio_test.sh PREFIX          brisol from PREFIX/bin on PATH, SCons as installed
#   platformio_test.sh --wheel PYTHON  SCons run by PYTHON, into which the wheel was installed,
#                                      and no brisol on PATH
# shellcheck source=tests/integrations/common.sh
. "$(dirname "$0")/common.sh"
if [[ $1 == --wheel ]]; then
    python=$2
    scons=("$python" -c 'import SCons.Script; SCons.Script.main()')
    brisol=$(dirname "$python")/brisol
else
    skip_without scons
    prefix=$(installed_prefix "$1")
    brisol=$prefix/bin/brisol
    export PATH="$prefix/bin:$PATH"
    scons=(scons)
fi
expected=$examples/firmware.fixed.hex

project="$scratch/my project"
mkdir -p "$project/scripts"
cp "$source_dir/extra/platformio/brisol.py" "$project/scripts/"
cp "$source_dir/tests/integrations/platformio/SConstruct" "$project/"
guide_block platformio >"$project/platformio.ini"
image="$project/.pio/build/uno/firmware.hex"
log=$scratch/log
cd "$project" || exit 1

build() {
    timeout 120 "${scons[@]}" -Q "IMAGE=$1" </dev/null >"$log" 2>&1
}

cp "$examples/firmware.hex" "$scratch/firmware.hex"
build "$scratch/firmware.hex" || fail "the build fails: $(cat "$log")"
expect_same_file "$expected" "$image" "the image after a build"
grep -q 'Brisol Check' "$log" && fail "a successful build shows Brisol's banner: $(cat "$log")"
[[ $1 == --wheel ]] && finish

# Built again from another program.
tac "$examples/firmware.hex" >"$scratch/firmware.hex"
bare_rewrite "$scratch/firmware.hex" "$scratch/expected.hex"
build "$scratch/firmware.hex" || fail "the build of another program fails: $(cat "$log")"
expect_same_file "$scratch/expected.hex" "$image" "the image of another program"

# An image of LF lines whose rewrite, one byte longer a line, passes the file-size limit.
head -c 600000 /dev/urandom >"$scratch/program.bin"
objcopy -I binary -O ihex "$scratch/program.bin" /dev/stdout | tr -d '\r' >"$scratch/large.hex"
limit=$((($(stat -c %s "$scratch/large.hex") + 16384) / 1024))
for attempt in first second; do
    (
        trap '' XFSZ
        ulimit -f "$limit"
        build "$scratch/large.hex"
    )
    (($? != 0)) || fail "the $attempt build succeeds when the image cannot be rewritten"
    grep -q "^Couldn't write output file : $image\$" "$log" ||
        fail "the $attempt failed build does not show Brisol's message: $(cat "$log")"
    expect_same_file "$scratch/large.hex" "$image" "the image not rewritten ($attempt)"
done
bare_rewrite "$scratch/large.hex" "$scratch/expected.hex"
build "$scratch/large.hex" || fail "the build without the limit fails: $(cat "$log")"
expect_same_file "$scratch/expected.hex" "$image" "the image once it can be rewritten"

# custom_brisol, with no brisol on PATH; then no brisol at all.
cp "$examples/firmware.hex" "$scratch/firmware.hex"
mkdir "$scratch/elsewhere"
cp "$brisol" "$scratch/elsewhere/program"
printf 'custom_brisol = %s\n' "$scratch/elsewhere/program" >>platformio.ini
PATH=/usr/bin:/bin build "$scratch/firmware.hex" ||
    fail "the build with custom_brisol fails: $(cat "$log")"
expect_same_file "$expected" "$image" "the image rewritten by custom_brisol's program"
guide_block platformio >platformio.ini
tac "$examples/firmware.hex" >"$scratch/firmware.hex"
if PATH=/usr/bin:/bin build "$scratch/firmware.hex"; then
    fail "the build succeeds without brisol"
fi
grep -q '^brisol not found' "$log" || fail "no brisol is not reported: $(cat "$log")"
finish
