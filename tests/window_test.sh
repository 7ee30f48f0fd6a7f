#!/usr/bin/env bash
# brisol-window.exe under Wine, started as Explorer starts it (through drop_onto): with files
# dropped onto it, and double-clicked without files, the prompts answered from standard input.
# It must rewrite each file in place under the name dropped, whatever characters the name and
# the program's own folder hold, show brisol's dialogue, wait for a key (answered from standard
# input too) and pass the worst of brisol's exit statuses on.
#
#   window_test.sh DROP_ONTO BRISOL_EXE WINDOW_EXE EXAMPLES EMULATOR...
set -uo pipefail

drop_onto=$1 brisol=$2 window_exe=$3 examples=$4
shift 4
emulator=("$@")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/brisol-window.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/wine_test_helpers.sh"

# A folder whose name holds what cmd and Explorer treat specially, as C:\Program Files (x86)
# holds a blank and parentheses.
program_dir="$scratch/Brisol & Co (x86) 100%; a=b,c!^"
mkdir "$program_dir"
cp "$brisol" "$program_dir/brisol.exe"
cp "$window_exe" "$program_dir/brisol-window.exe"
window=$(windows_path "$program_dir/brisol-window.exe")
fixed=$examples/firmware.fixed.hex

# Runs the program in a fresh data folder with the given standard input and arguments (Windows
# paths), started as drop_onto starts it with the options in $how; leaves the console text, CR
# removed, in $output and the status in $status.
how=()
run_window() {
    local input=$1
    shift
    output=$(cd "$data" &&
        timeout 120 "${emulator[@]}" "$drop_onto" "${how[@]}" "$window" "$@" <"$input" |
        tr -d '\r')
    status=$?
}

new_data() {
    data=$(mktemp -d "$scratch/data.XXXX")
}

expect_count() {
    local pattern=$1 count=$2 what=$3 found
    found=$(grep -c -x -F -- "$pattern" <<<"$output")
    ((found == count)) || fail "$what: \"$pattern\" shown $found times, not $count"
}

printf '\r\n' >"$scratch/key"

# Files dropped whose names cmd would split (at , ; =) or read as its own (% ^ ! & and the
# parentheses), with and without blanks. Beside them, the files that the parts of the names
# would name: they must be left alone.
new_data
names=("fw,v2.hex" "fw;v3.hex" "fw=v4.hex" "50%x%^y!.hex" "R&D (new).hex" "two words.hex")
decoys=("fw" "v2.hex" "v3.hex" "v4.hex")
arguments=()
for name in "${names[@]}"; do
    cp "$examples/firmware.hex" "$data/$name"
    arguments+=("$(windows_path "$data/$name")")
done
for decoy in "${decoys[@]}"; do
    cp "$examples/firmware.hex" "$data/$decoy"
done
what="files with special names dropped"
run_window "$scratch/key" "${arguments[@]}"
((status == 0)) || fail "$what: exit status $status, not 0"
for i in "${!names[@]}"; do
    cmp -s "$fixed" "$data/${names[i]}" || fail "$what: ${names[i]} is not the fixed example"
    expect_count "${arguments[i]}" 1 "$what"
done
for decoy in "${decoys[@]}"; do
    cmp -s "$examples/firmware.hex" "$data/$decoy" || fail "$what: $decoy was changed"
done
banners=$(grep -c "^Intel Hex File Brisol Check (" <<<"$output")
((banners == ${#names[@]})) || fail "$what: $banners banners, not ${#names[@]}"
expect_count "*** Brisol check complete ***" "${#names[@]}" "$what"
grep -q "^Press any key" <<<"$output" || fail "$what: no wait for a key"
entries=$(ls -A "$data" | wc -l)
((entries == ${#names[@]} + ${#decoys[@]})) || fail "$what: the folder holds $(ls -A "$data")"
echo "$output"

# Files whose names Windows reads by its ordinary rules unless they come in the \\?\ form: a
# trailing dot or blank, which those rules drop (and then name x.hex beside them, or nothing),
# and device names with an extension. Started as Explorer starts a drop target, with the names
# on a command line of its own: each must be rewritten as that very file, and x.hex left alone.
new_data
names=("x.hex." "x.hex " "only.hex." "nul.txt" "con.hex" "aux.hex" "com1.hex")
arguments=()
for name in "${names[@]}"; do
    cp "$examples/firmware.hex" "$data/$name"
    arguments+=("$(windows_path "$data/$name")")
done
cp "$examples/firmware.hex" "$data/x.hex"
what="names the ordinary rules change, dropped"
how=(--raw)
run_window "$scratch/key" "${arguments[@]}"
how=()
((status == 0)) || fail "$what: exit status $status, not 0"
for i in "${!names[@]}"; do
    cmp -s "$fixed" "$data/${names[i]}" || fail "$what: \"${names[i]}\" is not the fixed example"
    expect_count "${arguments[i]}" 1 "$what"
done
cmp -s "$examples/firmware.hex" "$data/x.hex" || fail "$what: x.hex was changed"
expect_count "*** Brisol check complete ***" "${#names[@]}" "$what"
entries=$(ls -A "$data" | wc -l)
((entries == ${#names[@]} + 1)) || fail "$what: the folder holds $(ls -A "$data")"

# Files that fail, then one that works: the status stays 1. A drive's root, as Explorer drops
# it, ends in a backslash, which must reach brisol as it is and not escape the quote after it.
# brisol names them in the \\?\ form it gets them in.
new_data
cp "$examples/firmware.hex" "$data/fw two.hex"
missing=$(windows_path "$data/missing.hex")
what="a missing file and a drive dropped first"
run_window "$scratch/key" "$missing" 'Z:\' "$(windows_path "$data/fw two.hex")"
((status == 1)) || fail "$what: exit status $status, not 1"
expect_count "Couldn't open input file : \\\\?\\$missing" 1 "$what"
expect_count "Couldn't open input file : \\\\?\\Z:\\" 1 "$what"
grep -q -F "Enter input file name" <<<"$output" && fail "$what: brisol asked for names"
cmp -s "$fixed" "$data/fw two.hex" || fail "$what: fw two.hex is not the fixed example"
expect_count "*** Brisol check complete ***" 1 "$what"

# With a standard input that stays open, the window waits for the key: two seconds after the
# dropped file is rewritten it is still there, and it ends once a key comes.
new_data
cp "$examples/firmware.hex" "$data/fw.hex"
mkfifo "$scratch/keys"
what="waiting for a key"
(cd "$data" && exec timeout 120 "${emulator[@]}" "$drop_onto" "$window" \
    "$(windows_path "$data/fw.hex")" <"$scratch/keys" >"$scratch/screen") &
waiting=$!
exec {keyboard}>"$scratch/keys"
deadline=$((SECONDS + 60))
until cmp -s "$fixed" "$data/fw.hex" || ((SECONDS >= deadline)); do
    sleep 0.1
done
cmp -s "$fixed" "$data/fw.hex" || fail "$what: fw.hex is not the fixed example"
sleep 2
kill -0 "$waiting" 2>/dev/null || fail "$what: it ended without a key"
printf '\r\n' >&"$keyboard"
exec {keyboard}>&-
wait "$waiting"
status=$?
((status == 0)) || fail "$what: exit status $status, not 0"
grep -q "^Press any key" <(tr -d '\r' <"$scratch/screen") || fail "$what: no wait for a key"

# Double-clicked: the names are answered at the prompts, in the current folder; the wait for a
# key then meets the end of standard input.
new_data
cp "$examples/firmware.hex" "$data/firmware.hex"
printf 'firmware.hex fixed.hex\r\n' >"$scratch/names"
what="double-clicked"
run_window "$scratch/names"
((status == 0)) || fail "$what: exit status $status, not 0"
cmp -s "$fixed" "$data/fixed.hex" || fail "$what: fixed.hex is not the fixed example"
grep -q -F "Enter input file name  : Enter output file name : " <<<"$output" ||
    fail "$what: no prompts"
expect_count "*** Brisol check complete ***" 1 "$what"
grep -q "^Press any key" <<<"$output" || fail "$what: no wait for a key"
echo "$output"

# Double-clicked and no answer: both names are empty.
new_data
what="double-clicked without answers"
run_window /dev/null
((status == 1)) || fail "$what: exit status $status, not 1"
expect_count "Couldn't open input file : " 1 "$what"
[[ -z $(ls "$data") ]] || fail "$what: the folder holds $(ls "$data")"

# Copied away from brisol.exe, as onto the desktop: it says it cannot start brisol.exe, whose
# name it gives, and still waits for a key.
new_data
cp "$examples/firmware.hex" "$data/fw.hex"
mkdir "$scratch/alone"
cp "$window_exe" "$scratch/alone/brisol-window.exe"
what="without brisol.exe beside it"
output=$(cd "$data" && timeout 120 "${emulator[@]}" "$drop_onto" \
    "$(windows_path "$scratch/alone/brisol-window.exe")" "$(windows_path "$data/fw.hex")" \
    <"$scratch/key" | tr -d '\r')
status=$?
((status == 1)) || fail "$what: exit status $status, not 1"
expect_count "Couldn't start $(windows_path "$scratch/alone/brisol.exe")" 1 "$what"
grep -q "^Press any key" <<<"$output" || fail "$what: no wait for a key"
cmp -s "$examples/firmware.hex" "$data/fw.hex" || fail "$what: fw.hex was changed"

((failures == 0)) || exit 1
echo "brisol-window.exe: all cases passed"
