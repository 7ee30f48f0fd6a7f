#!/usr/bin/env bash
# Measures brisol against a plain one-pass byte filter (tr -d '\r') and a plain copy (dd bs=64K)
# on the same Intel HEX files of 16-byte records, LF and CR LF, at about 25 MB and 250 MB, and on
# two other shapes of the same records: written in lower case, and with junk (a blank and an x)
# in place of a data byte in every record.
#
#   bench/compare.sh [BRISOL] [ROUNDS]     default: build/release/brisol, 7 rounds
#
# Prints the median wall time of each tool over interleaved rounds, brisol's ratio to the other
# two and to its own time on the upper-case LF file, brisol's instructions per input byte under callgrind (one run, 25 MB LF file), and
# its peak resident memory at both sizes (median of 3 runs). Inputs and outputs live in a
# temporary folder (about 1.5 GB; set TMPDIR to place it), removed at the end. Needs objcopy and
# a C++ compiler; valgrind for the instruction count.
set -euo pipefail

brisol=$(realpath "${1:-build/release/brisol}")
rounds=${2:-7}
[[ -x $brisol ]] || { echo "no brisol executable at $brisol" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/brisol-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Peak resident memory of a command, in KiB, from wait4(). A small program of its own, because
# a child forked by a larger one (a shell, Python) starts with its parent's memory counted.
cat >maxrss.cpp <<'EOF'
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
int main(int, char** argv) {
    const pid_t child = fork();
    if (child == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return 1;
    }
    std::fprintf(stderr, "%ld\n", usage.ru_maxrss);
}
EOF
"${CXX:-c++}" -O2 -static -o maxrss maxrss.cpp

# name binary-bytes: objcopy writes records of 16 data bytes; the LF and CR LF variants are
# made from its output, whatever line end it uses.
make_inputs() {
    head -c "$2" /dev/urandom >"$1.bin"
    objcopy -I binary -O ihex "$1.bin" "$1.raw"
    tr -d '\r' <"$1.raw" >"$1.lf.hex"
    sed 's/$/\r/' <"$1.lf.hex" >"$1.crlf.hex"
    tr 'A-F' 'a-f' <"$1.lf.hex" >"$1.lower.hex"
    sed 's/^\(:........\)../\1x /' <"$1.lf.hex" >"$1.junk.hex"
    rm "$1.bin" "$1.raw"
}
echo "making inputs in $work ..."
make_inputs small 9100000
make_inputs large 91000000

# Brisol writes what objcopy wrote (objcopy's checksums are right and upper case), in CR LF.
for input in small.lf.hex small.crlf.hex large.lf.hex large.crlf.hex; do
    "$brisol" "$input" check.hex >/dev/null
    cmp -s check.hex "${input%%.*}.crlf.hex" || { echo "wrong output for $input" >&2; exit 1; }
done
rm check.hex

megabytes() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.0f", b / 1000000 }'; }

# Seconds taken by a command; its output file is removed beforehand, so that no run pays for
# truncating an earlier one.
seconds() {
    rm -f "$work/out"
    local start=$EPOCHREALTIME
    "$@"
    local end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", e - s }'
}
run_brisol() { "$brisol" "$1" out >/dev/null; }
run_tr() { tr -d '\r' <"$1" >out; }
run_dd() { dd if="$1" of=out bs=64K status=none; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '\n%-24s %10s %10s %10s %10s %10s %10s\n' "input" "brisol" "tr -d '\r'" "dd bs=64K" \
    "vs tr" "vs dd" "vs LF"
upper=
for input in large.lf.hex large.crlf.hex large.lower.hex large.junk.hex; do
    cat "$input" >/dev/null
    : >brisol.times
    : >tr.times
    : >dd.times
    tools=(brisol tr dd)
    for ((round = 0; round < rounds; ++round)); do
        # Interleaved, and each round starting with the next tool, so that drifts in the
        # machine's load fall on all three alike.
        for ((i = 0; i < 3; ++i)); do
            tool=${tools[(round + i) % 3]}
            seconds "run_$tool" "$input" >>"$tool.times"
        done
    done
    b=$(median <brisol.times)
    t=$(median <tr.times)
    d=$(median <dd.times)
    upper=${upper:-$b}
    case $input in
    *.crlf.hex) kind="CR LF" ;;
    *.lower.hex) kind="lower case" ;;
    *.junk.hex) kind="junk in records" ;;
    *) kind=LF ;;
    esac
    printf '%-24s %9.3fs %9.3fs %9.3fs %9.2fx %9.2fx %9.2fx\n' "$kind, $(megabytes "$input") MB" \
        "$b" "$t" "$d" "$(awk -v a="$b" -v c="$t" 'BEGIN { print a / c }')" \
        "$(awk -v a="$b" -v c="$d" 'BEGIN { print a / c }')" \
        "$(awk -v a="$b" -v c="$upper" 'BEGIN { print a / c }')"
done
rm -f out
echo "(median of $rounds rounds; targets: at most 1.0x tr, at most 3x dd, at most 1.3x LF)"

if command -v valgrind >/dev/null; then
    valgrind --tool=callgrind --callgrind-out-file=callgrind.out "$brisol" small.lf.hex out \
        >/dev/null 2>&1
    instructions=$(awk '/^(summary|totals):/ { print $2; exit }' callgrind.out)
    awk -v i="$instructions" -v b="$(stat -c %s small.lf.hex)" -v m="$(megabytes small.lf.hex)" \
        'BEGIN { printf "\ninstructions per input byte: %.2f (callgrind, LF, %d MB; target at most 4)\n", i / b, m }'
    rm -f out callgrind.out
else
    echo; echo "instructions per input byte: valgrind is not installed"
fi

# Which pages of the shared libraries get mapped varies a little from run to run.
peak_memory() {
    for _ in 1 2 3; do
        ./maxrss "$brisol" "$1" out 2>&1 >/dev/null
    done | median
}
small_rss=$(peak_memory small.lf.hex)
large_rss=$(peak_memory large.lf.hex)
awk -v s="$small_rss" -v l="$large_rss" -v sm="$(megabytes small.lf.hex)" \
    -v lm="$(megabytes large.lf.hex)" 'BEGIN {
        printf "peak resident memory: %.2f MiB at %d MB, %.2f MiB at %d MB (%+.1f%%; target within 10%%, at most 4 MiB)\n",
            s / 1024, sm, l / 1024, lm, (l - s) * 100 / s }'
