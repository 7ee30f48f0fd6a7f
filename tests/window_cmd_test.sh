#!/usr/bin/env bash
# brisol-window.cmd under Wine, started as Explorer starts it (through drop_onto): with files
# dropped onto it, and double-clicked without files, the prompts answered from standard input.
# It must rewrite each file in place, show brisol's dialogue, wait at its pause (answered from
# standard input too) and pass brisol's exit status on.
#
#   window_cmd_test.sh DROP_ONTO BRISOL_EXE SCRIPT EXAMPLES EMULATOR...
set -uo pipefail

drop_onto=$1 brisol=$2 script=$3 examples=$4
shift 4
emulator=("$@")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/brisol-window.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Wine maps the whole file system to drive Z:.
windows_path() {
    printf 'Z:%s' "${1//\//\\}"
}

# A folder with a blank and an ampersand, as C:\Program Files is for most users.
program_dir="$scratch/Brisol & Co"
mkdir "$program_dir"
cp "$brisol" "$program_dir/brisol.exe"
cp "$script" "$program_dir/brisol-window.cmd"
window=$(windows_path "$program_dir/brisol-window.cmd")
fixed=$examples/firmware.fixed.hex

# Runs the script in a fresh data folder with the given standard input and arguments (Windows
# paths); leaves the console text, CR removed, in $output and the status in $status.
run_window() {
    local input=$1
    shift
    output=$(cd "$data" && timeout 120 "${emulator[@]}" "$drop_onto" "$window" "$@" <"$input" |
        tr -d '\r')
    status=$?
}

new_data() {
    data=$(mktemp -d "$scratch/data.XXXX")
}

expect_fixed() {
    cmp -s "$fixed" "$1" || fail "$2: $(basename "$1") is not the fixed example"
}

expect_count() {
    local pattern=$1 count=$2 what=$3 found
    found=$(grep -c -x -F -- "$pattern" <<<"$output")
    ((found == count)) || fail "$what: \"$pattern\" shown $found times, not $count"
}

printf '\r\n' >"$scratch/key"

# Two files dropped; the second name holds characters that cmd treats specially. Not %: Wine's
# cmd expands the text of a parameter once more, which Windows does not, and drops a lone %.
new_data
names=("fw one.hex" "R&D a^b x!.hex")
arguments=()
for name in "${names[@]}"; do
    cp "$examples/firmware.hex" "$data/$name"
    arguments+=("$(windows_path "$data/$name")")
done
run_window "$scratch/key" "${arguments[@]}"
((status == 0)) || fail "two files dropped: exit status $status, not 0"
for i in 0 1; do
    expect_fixed "$data/${names[i]}" "two files dropped"
    expect_count "\"${arguments[i]}\"" 1 "two files dropped"
done
banners=$(grep -c "^Intel Hex File Brisol Check (" <<<"$output")
((banners == 2)) || fail "two files dropped: $banners banners, not 2"
expect_count "*** Brisol check complete ***" 2 "two files dropped"
grep -q "^Press any key" <<<"$output" || fail "two files dropped: no pause"
[[ $(ls "$data" | wc -l) == 2 ]] || fail "two files dropped: the folder holds $(ls "$data")"
echo "$output"

# A file that fails, then one that works: the status stays 1.
new_data
cp "$examples/firmware.hex" "$data/fw two.hex"
missing=$(windows_path "$data/missing.hex")
run_window "$scratch/key" "$missing" "$(windows_path "$data/fw two.hex")"
((status == 1)) || fail "a missing file dropped first: exit status $status, not 1"
expect_count "Couldn't open input file : $missing" 1 "a missing file dropped first"
expect_fixed "$data/fw two.hex" "a missing file dropped first"
expect_count "*** Brisol check complete ***" 1 "a missing file dropped first"

# Explorer leaves a name with & but no blank unquoted, so cmd ends the name at the &. What
# follows must not be run as a command once the script has ended.
new_data
cp "$examples/firmware.hex" "$data/fw&echo.INJECTED"
run_window "$scratch/key" "$(windows_path "$data/fw&echo.INJECTED")"
((status == 1)) || fail "a name with & dropped: exit status $status, not 1"
expect_count "Couldn't open input file : $(windows_path "$data/fw")" 1 "a name with & dropped"
grep -q INJECTED <<<"$output" && fail "a name with & dropped: the rest of it ran as a command"
cmp -s "$examples/firmware.hex" "$data/fw&echo.INJECTED" ||
    fail "a name with & dropped: the file was changed"

# Double-clicked: the names are answered at the prompts, in the current folder; the pause then
# meets the end of standard input.
new_data
cp "$examples/firmware.hex" "$data/firmware.hex"
printf 'firmware.hex fixed.hex\r\n' >"$scratch/names"
run_window "$scratch/names"
((status == 0)) || fail "double-clicked: exit status $status, not 0"
expect_fixed "$data/fixed.hex" "double-clicked"
grep -q -F "Enter input file name  : Enter output file name : " <<<"$output" ||
    fail "double-clicked: no prompts"
expect_count "*** Brisol check complete ***" 1 "double-clicked"
grep -q "^Press any key" <<<"$output" || fail "double-clicked: no pause"
echo "$output"

# Double-clicked and no answer: both names are empty.
new_data
run_window /dev/null
((status == 1)) || fail "double-clicked without answers: exit status $status, not 1"
expect_count "Couldn't open input file : " 1 "double-clicked without answers"
[[ -z $(ls "$data") ]] || fail "double-clicked without answers: the folder holds $(ls "$data")"

((failures == 0)) || exit 1
echo "brisol-window.cmd: all cases passed"
