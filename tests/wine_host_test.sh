#!/usr/bin/env bash
# brisol.exe under Wine, driven from the host for what a Windows program cannot set up: a console
# that a user types at (a pseudo-terminal made by util-linux script(1), to which Wine gives a
# console of its own), and a file whose Unix name no Windows name spells.
#
#   wine_host_test.sh CASE BRISOL_EXE EXAMPLES EMULATOR...
#
# CASE: ctrl-c, typed-names, name-in-message or unix-name. Exits 77 where it cannot run.
set -uo pipefail

case_name=$1
brisol=$(realpath -- "$2")
examples=$(realpath -- "$3")
shift 3
emulator=("$@")
# A program that has ended makes a key typed to it fail, not end this script.
trap '' PIPE

if ! command -v script >/dev/null; then
    echo "SKIP: script (util-linux) is not installed"
    exit 77
fi
# A UTF-8 terminal, whatever the locale of the caller: what is typed and shown is UTF-8.
export LC_ALL=C.UTF-8

scratch=$(mktemp -d "${TMPDIR:-/tmp}/brisol-host.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
data=$scratch/data
mkdir "$data"
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# What the console shows, without the terminal's escape sequences and CRs.
screen() {
    sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$scratch/screen" | tr -d '\r'
}

# Starts brisol.exe with these arguments in $data at a terminal of its own; what the program
# shows goes to $scratch/screen and what is written to fd $keyboard is typed.
start_at_console() {
    {
        printf 'cd %q && exec' "$data"
        printf ' %q' "${emulator[@]}" "$brisol" "$@"
        printf '\n'
    } >"$scratch/run"
    mkfifo "$scratch/keys"
    script -qfec "bash $scratch/run" /dev/null <"$scratch/keys" >"$scratch/screen" 2>&1 &
    console=$!
    exec {keyboard}>"$scratch/keys"
}

# Waits until `condition` (a command) holds, for a minute at most.
await() {
    local deadline=$((SECONDS + 60))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.02
    done
}

shows() {
    screen | grep -q -F -- "$1"
}

# Waits for the program to end, the keyboard still open, and leaves its exit status in $status.
finish() {
    if ! await eval '! kill -0 "$console" 2>/dev/null'; then
        fail "$case_name: the program did not end; the screen shows: $(screen)"
        kill "$console"
    fi
    wait "$console"
    status=$?
    exec {keyboard}>&-
}

# Short lines make a rewrite slow enough (a second or more for 300 MB) to be stopped halfway.
big_size=300000000
big_file() {
    yes ':12' 2>/dev/null | head -c "$big_size"
}

case $case_name in
    ctrl-c)
        # Ctrl-C during an in-place rewrite: the new file goes, the original keeps every byte,
        # and the run ends as Windows ends a process on Ctrl-C, with STATUS_CONTROL_C_EXIT
        # (0xC000013A), of which a Unix parent sees the low byte, 58.
        big_file >"$data/big.hex"
        start_at_console big.hex big.hex
        await eval '(($(ls -A "$data" | wc -l) > 1))' ||
            fail "ctrl-c: no new file beside big.hex; the screen shows: $(screen)"
        printf '\003' >&"$keyboard"
        finish
        ((status == 58)) || fail "ctrl-c: exit status $status, not 58"
        [[ $(ls -A "$data") == big.hex ]] || fail "ctrl-c: the folder holds $(ls -A "$data")"
        cmp -s <(big_file) "$data/big.hex" || fail "ctrl-c: big.hex was changed"
        ;;
    typed-names)
        # Names typed at the prompt are the letters typed, whatever the console's code page.
        cp "$examples/firmware.hex" "$data/café.hex"
        start_at_console
        await shows "Enter input file name" || fail "typed-names: no prompt: $(screen)"
        printf 'café.hex résumé.hex\r' >&"$keyboard"
        finish
        ((status == 0)) || fail "typed-names: exit status $status, not 0; the screen shows: $(screen)"
        screen | grep -q -x -F "*** Brisol check complete ***" ||
            fail "typed-names: no completion line: $(screen)"
        cmp -s "$examples/firmware.hex" "$data/café.hex" || fail "typed-names: café.hex was changed"
        cmp -s "$examples/firmware.fixed.hex" "$data/résumé.hex" ||
            fail "typed-names: résumé.hex is not the fixed example"
        [[ $(ls -A "$data" | wc -l) == 2 ]] || fail "typed-names: the folder holds $(ls -A "$data")"
        ;;
    name-in-message)
        # A name from the command line shows in a message as the letters given.
        start_at_console Ωμέγα.hex out.hex
        finish
        ((status == 1)) || fail "name-in-message: exit status $status, not 1"
        screen | grep -q -x -F "Couldn't open input file : Ωμέγα.hex" ||
            fail "name-in-message: the screen shows: $(screen)"
        [[ -z $(ls -A "$data") ]] || fail "name-in-message: the folder holds $(ls -A "$data")"
        ;;
    unix-name)
        # A name that no Windows name spells, reached through the 8.3 name Wine makes up for it:
        # the new file could take only that made-up name, so the file is not rewritten in place.
        cp "$examples/firmware.hex" "$data/x*y.hex"
        listing=$(cd "$data" && "${emulator[@]}" cmd /c dir /x 2>/dev/null | tr -d '\r') ||
            fail "unix-name: cmd /c dir /x failed: $listing"
        short=$(awk '$NF == "x*y.hex" { print $(NF - 1) }' <<<"$listing")
        if ((failures == 0)) && [[ -z $short || $short == "x*y.hex" ]]; then
            echo "SKIP: Wine lists no 8.3 name for x*y.hex"
            exit 77
        fi
        output=$(cd "$data" && "${emulator[@]}" "$brisol" "$short" "$short" | tr -d '\r')
        status=$?
        ((status == 1)) || fail "unix-name: exit status $status, not 1"
        grep -q -x -F "Couldn't open output file : $short" <<<"$output" ||
            fail "unix-name: the output is: $output"
        cmp -s "$examples/firmware.hex" "$data/x*y.hex" || fail "unix-name: x*y.hex was changed"
        [[ $(ls -A "$data") == "x*y.hex" ]] || fail "unix-name: the folder holds $(ls -A "$data")"
        ;;
    *)
        echo "wine_host_test.sh: no case $case_name" >&2
        exit 2
        ;;
esac

((failures == 0)) || exit 1
echo "$case_name: passed"
