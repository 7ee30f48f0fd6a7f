#!/usr/bin/env bash
# brisol.exe under Wine, driven from the host for what a Windows program cannot set up: a console
# that a user types at (a pseudo-terminal made by util-linux script(1), to which Wine gives a
# console of its own), a file whose Unix name no Windows name spells, a name that another file
# of its folder answers to as well (which a Windows program cannot make under Wine), and a file
# renamed away or changed, or whose folder is moved, during an in-place run from Linux, where no
# Windows rule stops that, standard output redirected by a Linux shell, a Linux FIFO named twice,
# and file systems mounted apart from the drives' own.
#
#   wine_host_test.sh CASE BRISOL_EXE EXAMPLES EMULATOR...
#
# CASE: ctrl-c, ctrl-c-plain, window-ctrl-c, typed-names, name-in-message, unix-name,
# shared-name, swapped-name, swapped-folders, changed-from-linux, console-redirect,
# fifo-named-twice or separate-mount. Exits 77 where it cannot run. shared-name needs HOLD_OPEN,
# the path of tests/hold_open.cpp's program, and window-ctrl-c WINDOW, that of brisol-window.exe.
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
source "$(dirname "${BASH_SOURCE[0]}")/wine_test_helpers.sh"

# What the console shows, without the terminal's escape sequences and CRs.
screen() {
    sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$scratch/screen" | tr -d '\r'
}

# Starts $program (brisol.exe unless a case says otherwise) with these arguments in $data at a terminal of its own; what the program
# shows goes to $scratch/screen and what is written to fd $keyboard is typed.
start_at_console() {
    {
        printf 'cd %q && exec' "$data"
        printf ' %q' "${emulator[@]}" "$program" "$@"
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

# Sets up $wine to run a Windows program as Wine runs it, with the standard streams as given and
# no wrapper between: scripts/wine-run puts standard output into a file of its own, and a
# time-out that ends it would leave the program running.
wine_directly() {
    "${emulator[@]}" || fail "$case_name: the Wine prefix is not ready"
    WINEPREFIX=$(realpath -m -- "${emulator[1]}")
    export WINEPREFIX WINEDEBUG=-all
    export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
    wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
}

program=$brisol
case $case_name in
    ctrl-c | ctrl-c-plain)
        # Ctrl-C during an in-place rewrite, or one that writes another file: the run ends as
        # Windows ends a process on Ctrl-C, with STATUS_CONTROL_C_EXIT (0xC000013A), of which a
        # Unix parent sees the low byte, 58. In place, the new file goes and the original keeps
        # every byte.
        output=big.hex
        [[ $case_name == ctrl-c-plain ]] && output=out.hex
        big_file >"$data/big.hex"
        start_at_console big.hex "$output"
        await eval '(($(ls -A "$data" | wc -l) > 1))' ||
            fail "$case_name: no new file beside big.hex; the screen shows: $(screen)"
        printf '\003' >&"$keyboard"
        finish
        ((status == 58)) || fail "$case_name: exit status $status, not 58"
        screen | grep -q -F "Brisol check complete" && fail "$case_name: completion reported"
        if [[ $output == big.hex ]]; then
            [[ $(ls -A "$data") == big.hex ]] || fail "ctrl-c: the folder holds $(ls -A "$data")"
        fi
        cmp -s <(big_file) "$data/big.hex" || fail "$case_name: big.hex was changed"
        ;;
    window-ctrl-c)
        # Ctrl-C while brisol-window.exe has brisol rewrite the first of two dropped files: that
        # run stops as in ctrl-c, the second file is not started on, and the window still
        # waits for a key before it passes the status on.
        mkdir "$scratch/program"
        cp "$brisol" "$WINDOW" "$scratch/program/"
        program=$scratch/program/$(basename "$WINDOW")
        big_file >"$data/big.hex"
        cp "$examples/firmware.hex" "$data/fw.hex"
        start_at_console big.hex fw.hex
        await eval '(($(ls -A "$data" | wc -l) > 2))' ||
            fail "window-ctrl-c: no new file beside big.hex; the screen shows: $(screen)"
        printf '\003' >&"$keyboard"
        await shows "Press any key" || fail "window-ctrl-c: no wait for a key: $(screen)"
        printf 'x' >&"$keyboard"
        finish
        ((status == 58)) || fail "window-ctrl-c: exit status $status, not 58"
        [[ $(ls -A "$data" | sort) == "$(printf 'big.hex\nfw.hex')" ]] ||
            fail "window-ctrl-c: the folder holds $(ls -A "$data")"
        cmp -s <(big_file) "$data/big.hex" || fail "window-ctrl-c: big.hex was changed"
        cmp -s "$examples/firmware.hex" "$data/fw.hex" || fail "window-ctrl-c: fw.hex was changed"
        ;;
    shared-name)
        # A name that another file answers to too once the file itself has left it: a twin in
        # other letter case, or a file named as the 8.3 name Wine makes up for a long name
        # beside it. The file is rewritten under its own name and the other left alone; held
        # open elsewhere, it cannot be replaced and keeps its name and every byte.
        cat "$examples/firmware.hex" "$examples/firmware.hex" >"$scratch/other"
        listing=$(cd "$data" && touch LongFileName.hex &&
            "${emulator[@]}" cmd /c dir /x 2>/dev/null | tr -d '\r')
        short=$(awk '$NF == "LongFileName.hex" { print $(NF - 1) }' <<<"$listing")
        rm "$data/LongFileName.hex"
        [[ $short == *~* ]] || fail "shared-name: Wine lists no 8.3 name for LongFileName.hex"
        for pair in "fw.hex FW.HEX" "$short LongFileName.hex"; do
            read -r name other <<<"$pair"
            for held in no yes; do
                what="shared-name ($name beside $other, held open: $held)"
                rm -f "$data"/* "$scratch/held"
                cp "$examples/firmware.hex" "$data/$name"
                cp "$scratch/other" "$data/$other"
                if [[ $held == yes ]]; then
                    mkfifo "$scratch/hold"
                    (cd "$data" && "${emulator[@]}" "$HOLD_OPEN" "$name" 7 \
                        "$(windows_path "$scratch/held")" <"$scratch/hold") &
                    holder=$!
                    exec {hold}>"$scratch/hold"
                    await test -e "$scratch/held" || fail "$what: hold_open did not open it"
                fi
                output=$(cd "$data" && "${emulator[@]}" "$brisol" "$name" "$name" | tr -d '\r')
                status=$?
                if [[ $held == yes ]]; then
                    exec {hold}>&-
                    wait "$holder"
                    rm "$scratch/hold"
                    expected=(1 "Couldn't write output file : $name" "$examples/firmware.hex")
                else
                    expected=(0 "*** Brisol check complete ***" "$examples/firmware.fixed.hex")
                fi
                ((status == expected[0])) || fail "$what: exit status $status: $output"
                grep -q -x -F "${expected[1]}" <<<"$output" || fail "$what: the output is: $output"
                cmp -s "${expected[2]}" "$data/$name" || fail "$what: $name holds other bytes"
                cmp -s "$scratch/other" "$data/$other" || fail "$what: $other was changed"
                [[ $(ls -A "$data" | sort) == "$(printf '%s\n' "$name" "$other" | sort)" ]] ||
                    fail "$what: the folder holds $(ls -A "$data")"
            done
        done
        ;;
    swapped-name)
        # While a file is rewritten in place, it is renamed away. From Linux, where no handle of
        # the run can stop that, with another file put under its name: the run fails, the other
        # file stays under the name with every byte, the original keeps its new name and every
        # byte, and nothing of the run is left; beside a case twin too, where the new file would
        # take the name by a rename over it. From a program of Windows, which the run's handle
        # on the file stops: the rename is refused and the run completes.
        printf 'not a record\n' >"$scratch/other"
        for row in "linux none" "linux BIG.HEX" "windows none"; do
            read -r from twin <<<"$row"
            what="swapped-name (from $from, twin: $twin)"
            rm -f "$data"/* "$data"/.brisol-*
            big_file >"$data/big.hex"
            expected=(big.hex)
            if [[ $twin != none ]]; then
                cp "$scratch/other" "$data/$twin"
                expected+=("$twin")
            fi
            if [[ $from == linux ]]; then
                cp "$scratch/other" "$data/b.txt"
                expected+=(a.hex)
            fi
            (cd "$data" && exec "${emulator[@]}" "$brisol" big.hex big.hex >"$scratch/output") &
            run=$!
            await eval 'compgen -G "$data/.brisol-*" >/dev/null' ||
                fail "$what: no new file beside big.hex"
            if [[ $from == linux ]]; then
                mv "$data/big.hex" "$data/a.hex"
                mv "$data/b.txt" "$data/big.hex"
                outcome=(1 "Couldn't write output file : big.hex")
            else
                (cd "$data" && "${emulator[@]}" cmd /c ren big.hex a.hex >/dev/null 2>&1) &&
                    fail "$what: the rename was let through"
                outcome=(0 "*** Brisol check complete ***")
            fi
            wait "$run"
            status=$?
            output=$(tr -d '\r' <"$scratch/output")
            ((status == outcome[0])) || fail "$what: exit status $status: $output"
            grep -q -x -F "${outcome[1]}" <<<"$output" || fail "$what: the output is: $output"
            if [[ $from == linux ]]; then
                cmp -s "$scratch/other" "$data/big.hex" || fail "$what: big.hex holds other bytes"
                cmp -s <(big_file) "$data/a.hex" || fail "$what: a.hex is not the original"
            fi
            if [[ $twin != none ]]; then
                cmp -s "$scratch/other" "$data/$twin" || fail "$what: $twin was changed"
            fi
            [[ $(ls -A "$data" | sort) == "$(printf '%s\n' "${expected[@]}" | sort)" ]] ||
                fail "$what: the folder holds $(ls -A "$data")"
        done
        ;;
    swapped-folders)
        # While a file is rewritten in place, a Linux program keeps exchanging its folder with
        # another one that holds a file of the same name, past every sharing rule of Windows.
        # Each run reports how it ended, and replaces at most the file it read: each file holds
        # its own old bytes or its own new ones, never the other's, and only after a completion
        # does one hold the new. Beside them may stay what such a move leaves of a run's new file:
        # Wine removes a file by the name it was made under.
        command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 77; }
        printf ':010000009900\n' >"$scratch/decoy-old"
        printf ':010000009966\r\n' >"$scratch/decoy-new"
        declare -A outcomes=()
        for ((run = 0; run < 40; run++)); do
            rm -rf "$data"/*
            mkdir "$data/real" "$data/decoy"
            cp "$examples/firmware.hex" "$data/real/fw.hex"
            cp "$scratch/decoy-old" "$data/decoy/fw.hex"
            rm -f "$scratch/swapping"
            python3 -c '
import ctypes, sys
exchange = ctypes.CDLL(None).renameat2
one, other, sign = (name.encode() for name in sys.argv[1:])
if exchange(-100, one, -100, other, 2) == 0:  # AT_FDCWD, RENAME_EXCHANGE
    open(sign, "w").close()
while True:
    exchange(-100, one, -100, other, 2)
' "$data/real" "$data/decoy" "$scratch/swapping" &
            swapper=$!
            await test -e "$scratch/swapping" || fail "swapped-folders: the folders are not exchanged"
            output=$(cd "$data" && "${emulator[@]}" "$brisol" 'real\fw.hex' 'real\fw.hex' 2>&1 |
                tr -d '\r')
            status=$?
            kill "$swapper"
            wait "$swapper" 2>/dev/null
            what="swapped-folders (run $run, exit status $status)"
            reported=$(grep -x -E '\*\*\* Brisol check complete \*\*\*|Couldn.t .* : real\\fw\.hex' \
                <<<"$output")
            [[ -n $reported ]] || fail "$what: no report: $output"
            real_file= decoy_file= rewritten=0 real_files=0
            for file in "$data"/*/fw.hex; do
                if cmp -s "$file" "$examples/firmware.hex"; then
                    real_file=old real_files=$((real_files + 1))
                elif cmp -s "$file" "$examples/firmware.fixed.hex"; then
                    real_file=new rewritten=$((rewritten + 1)) real_files=$((real_files + 1))
                elif cmp -s "$file" "$scratch/decoy-old"; then
                    decoy_file=old
                elif cmp -s "$file" "$scratch/decoy-new"; then
                    decoy_file=new rewritten=$((rewritten + 1))
                fi
            done
            # The one outcome Wine leaves open: a move in the instant of the rename, which Wine
            # makes by the folder's Unix name, takes the new file into the other folder.
            if ((real_files == 2 && rewritten == 1)) && [[ $reported == *complete* ]]; then
                taken_across=$((${taken_across:-0} + 1))
                ((taken_across <= 1)) ||
                    fail "$what: the new file taken into the other folder in $taken_across runs"
                decoy_file="lost, the new file taken into its folder"
            fi
            [[ -n $real_file && -n $decoy_file ]] ||
                fail "$what: the two files are not the two files, $reported"
            if [[ $reported == *complete* ]]; then
                ((rewritten == 1)) || fail "$what: complete, with $rewritten files rewritten"
            else
                ((rewritten == 0)) || fail "$what: $reported, with $rewritten files rewritten"
            fi
            for folder in "$data"/*; do
                extra=$(ls -A "$folder" | grep -v -x -e fw.hex -e '\.brisol-[0-9]*')
                [[ -z $extra ]] || fail "$what: $folder holds $extra"
            done
            outcome="${reported:-none}; real file $real_file, decoy file $decoy_file"
            outcomes[$outcome]=$((${outcomes[$outcome]:-0} + 1))
        done
        for outcome in "${!outcomes[@]}"; do
            echo "${outcomes[$outcome]} runs: $outcome"
        done
        ;;
    changed-from-linux)
        # While a file is rewritten in place, a Linux program changes it, past every sharing rule
        # of Windows: cuts it and writes it anew, writes over its start, or appends to it. The new
        # file would lose that: the run fails with a failed read and the file keeps the change.
        for change in regenerated overwritten appended; do
            what="changed-from-linux ($change)"
            rm -f "$data"/* "$data"/.brisol-*
            big_file >"$data/big.hex"
            (cd "$data" && exec "${emulator[@]}" "$brisol" big.hex big.hex >"$scratch/output") &
            run=$!
            await eval 'compgen -G "$data/.brisol-*" >/dev/null' ||
                fail "$what: no new file beside big.hex"
            case $change in
                regenerated) printf 'other bytes\n' >"$data/big.hex" ;;
                overwritten) printf 'other' | dd of="$data/big.hex" conv=notrunc status=none ;;
                appended) printf ':12\n' >>"$data/big.hex" ;;
            esac
            wait "$run"
            status=$?
            output=$(tr -d '\r' <"$scratch/output")
            ((status == 1)) || fail "$what: exit status $status: $output"
            grep -q -x -F "Couldn't read input file : big.hex" <<<"$output" ||
                fail "$what: the output is: $output"
            case $change in
                regenerated) changed() { printf 'other bytes\n'; } ;;
                overwritten) changed() { printf 'other'; big_file | tail -c +6; } ;;
                appended) changed() { big_file; printf ':12\n'; } ;;
            esac
            cmp -s <(changed 2>/dev/null) "$data/big.hex" || fail "$what: big.hex does not hold the change"
            [[ $(ls -A "$data") == big.hex ]] || fail "$what: the folder holds $(ls -A "$data")"
        done
        ;;
    console-redirect)
        # Standard output redirected by a Linux shell into the file named as output, written
        # anew or appended to the input rewritten in place: the records and the messages would
        # be mixed in one file, so it is refused, and the messages are all it gets. Wine gives a
        # handle inherited from a Unix redirection no volume serial number, only a file ID.
        # scripts/wine-run would put standard output into a file of its own: Wine runs as it does.
        wine_directly
        banner=$'\r\nIntel Hex File Brisol Check (1.0) Copyright (c) Vantrel Systems\r\n### Vantrel Utility ###\r\nVantrel Systems, Lyon, France\r\n\r\n'
        for output in out.hex fw.hex; do
            what="console-redirect (into $output)"
            rm -f "$data"/*
            cp "$examples/firmware.hex" "$data/fw.hex"
            expected=$banner$"Couldn't open output file : $output"$'\r\n\r\n\r\n'
            if [[ $output == fw.hex ]]; then
                (cd "$data" && exec "$wine" "$brisol" fw.hex fw.hex >>fw.hex </dev/null 2>&1)
                status=$?
                cmp -s <(cat "$examples/firmware.hex" && printf '%s' "$expected") "$data/fw.hex" ||
                    fail "$what: fw.hex holds $(cat -A "$data/fw.hex")"
            else
                (cd "$data" && exec "$wine" "$brisol" fw.hex out.hex >out.hex </dev/null 2>&1)
                status=$?
                cmp -s <(printf '%s' "$expected") "$data/out.hex" ||
                    fail "$what: out.hex holds $(cat -A "$data/out.hex")"
                cmp -s "$examples/firmware.hex" "$data/fw.hex" || fail "$what: fw.hex was changed"
            fi
            ((status == 1)) || fail "$what: exit status $status, not 1"
            [[ $(ls -A "$data" | sort) == "$(printf '%s\n' fw.hex "$output" | sort -u)" ]] ||
                fail "$what: the folder holds $(ls -A "$data")"
        done
        ;;
    fifo-named-twice)
        # A Linux FIFO named as input and output, by one name, another spelling of it or a link
        # to it: the run would read what it writes itself for ever. Wine opens a FIFO without
        # waiting for its other end, so the run sees it is one pipe, and refuses it at once.
        wine_directly
        mkfifo "$data/fifo"
        ln -s fifo "$data/link"
        for output in fifo '.\fifo' link; do
            what="fifo-named-twice (as $output)"
            (printf ':0100000001FE\n' >"$data/fifo") 2>/dev/null &
            writer=$!
            report=$(cd "$data" && timeout 30 "$wine" "$brisol" fifo "$output" </dev/null |
                tr -d '\r')
            status=$?
            kill "$writer" 2>/dev/null
            wait "$writer" 2>/dev/null
            ((status == 1)) || fail "$what: exit status $status: $report"
            grep -q -x -F "Couldn't open output file : $output" <<<"$report" ||
                fail "$what: the output is: $report"
        done
        [[ $(ls -A "$data" | sort) == "$(printf 'fifo\nlink')" ]] ||
            fail "fifo-named-twice: the folder holds $(ls -A "$data")"
        ;;
    separate-mount)
        # File systems mounted apart from the drives' own, for which Wine knows no volume serial
        # number, and whose files may have the same IDs: a file is rewritten in place there,
        # named alike or in other letter case, and a file of another such file system with the
        # same ID is another file, written as a plain output. Mounting a tmpfs takes root.
        mounts=()
        for name in one two three; do
            mkdir "$scratch/$name"
            mount -t tmpfs -o size=4m tmpfs "$scratch/$name" 2>/dev/null || break
            mounts+=("$scratch/$name")
        done
        trap 'umount "${mounts[@]}" 2>/dev/null; rm -rf "$scratch"' EXIT
        if ((${#mounts[@]} < 3)); then
            echo "SKIP: no tmpfs may be mounted here (it takes root)"
            exit 77
        fi
        for output in fw.hex FW.HEX; do
            what="separate-mount (fw.hex $output)"
            cp "$examples/firmware.hex" "$scratch/one/fw.hex"
            report=$(cd "$scratch/one" && "${emulator[@]}" "$brisol" fw.hex "$output" | tr -d '\r')
            status=$?
            ((status == 0)) || fail "$what: exit status $status: $report"
            cmp -s "$examples/firmware.fixed.hex" "$scratch/one/fw.hex" ||
                fail "$what: fw.hex is not the fixed example"
            [[ $(ls -A "$scratch/one") == fw.hex ]] ||
                fail "$what: the folder holds $(ls -A "$scratch/one")"
        done
        # The first file made on each new tmpfs gets the same inode number, the same file ID.
        cp "$examples/firmware.hex" "$scratch/two/fw.hex"
        printf 'not a record\n' >"$scratch/three/fw.hex"
        [[ $(stat -c %i "$scratch/two/fw.hex") == $(stat -c %i "$scratch/three/fw.hex") ]] ||
            echo "separate-mount: the two files have different IDs here, as they may"
        report=$(cd "$scratch" && "${emulator[@]}" "$brisol" 'two\fw.hex' 'three\fw.hex' |
            tr -d '\r')
        status=$?
        ((status == 0)) || fail "separate-mount (another file system): exit status $status: $report"
        cmp -s "$examples/firmware.hex" "$scratch/two/fw.hex" ||
            fail "separate-mount (another file system): the input was changed"
        cmp -s "$examples/firmware.fixed.hex" "$scratch/three/fw.hex" ||
            fail "separate-mount (another file system): the output is not the fixed example"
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
