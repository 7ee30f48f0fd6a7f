#!/usr/bin/env bash
# Measures brisol against a plain one-pass byte filter (tr -d '\r') and a plain copy (dd bs=64K),
# and, when given one, against a reference build of brisol (today's main, say), side by side:
#
# - about 250 MB of 16-byte records (objcopy's), LF and CR LF, and two other shapes of them:
#   written in lower case, and with junk (a blank and an x) in place of a data byte in every
#   record; and about 250 MB of 32-byte and of 255-byte records, LF and CR LF;
# - the Intel HEX files (LF) of a 64 KB, a 1 MB and a 16 MB image, against the reference alone.
#
#   bench/compare.sh [BRISOL] [ROUNDS] [REFERENCE]
#       default: build/release/brisol, 7 rounds, no reference
#
# Run it under `taskset -c 0,1` to see two cores. Prints the median wall time of each tool over
# interleaved rounds and brisol's ratios to the others and to its own time on the 16-byte LF file;
# the threads brisol ran on each input (itself and those of its file layer); its instructions per
# input byte under callgrind (one run, 25 MB LF file) and its peak resident memory at 25 and
# 250 MB (median of 3 runs). Inputs and outputs live in a temporary folder (about 4 GB; set TMPDIR
# to place it), removed at the end. Needs objcopy and a C++ compiler; valgrind for the
# instruction count.
set -euo pipefail

brisol=$(realpath "${1:-build/release/brisol}")
rounds=${2:-7}
reference=${3:+$(realpath "$3")}
[[ -x $brisol ]] || { echo "no brisol executable at $brisol" >&2; exit 1; }
[[ -z $reference || -x $reference ]] || { echo "no brisol executable at $3" >&2; exit 1; }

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

# The threads a program starts, counted where they are made (LD_PRELOAD) and written to standard
# error at its end.
cat >threads.cpp <<'EOF'
#include <dlfcn.h>
#include <pthread.h>
#include <atomic>
#include <cstdio>
static std::atomic<int> started{0};
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
    using create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<create>(dlsym(RTLD_NEXT, "pthread_create"));
    ++started;
    return next(thread, attributes, start, argument);
}
__attribute__((destructor)) static void report() { std::fprintf(stderr, "%d\n", started.load()); }
EOF
"${CXX:-c++}" -O2 -shared -fPIC -o threads.so threads.cpp -ldl

# Intel HEX of `bytes` bytes (a fixed pseudo-random sequence) in records of `length` data bytes,
# LF line ends, with an extended linear address record at each 64 KiB.
cat >records.cpp <<'EOF'
#include <cstdio>
#include <cstdlib>
int main(int, char** argv) {
    const unsigned long long bytes = std::strtoull(argv[1], nullptr, 10);
    const unsigned length = static_cast<unsigned>(std::atoi(argv[2]));
    unsigned long long state = 88172645463325252ull;
    unsigned long long address = 0;
    unsigned last_high = ~0u;
    unsigned char data[255];
    while (address < bytes) {
        const unsigned high = static_cast<unsigned>(address >> 16) & 0xFFFF;
        if (high != last_high) {
            std::printf(":02000004%04X%02X\n", high, (0x100 - (6 + (high >> 8) + (high & 0xFF)) % 256) % 256);
            last_high = high;
        }
        const unsigned count = static_cast<unsigned>(bytes - address < length ? bytes - address : length);
        const unsigned low = static_cast<unsigned>(address) & 0xFFFF;
        unsigned sum = count + (low >> 8) + (low & 0xFF);
        std::printf(":%02X%04X00", count, low);
        for (unsigned i = 0; i < count; ++i) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            data[i] = static_cast<unsigned char>(state);
            sum += data[i];
            std::printf("%02X", data[i]);
        }
        std::printf("%02X\n", (0x100 - sum % 256) % 256);
        address += count;
    }
    std::printf(":00000001FF\n");
}
EOF
"${CXX:-c++}" -O2 -o records records.cpp

# name binary-bytes: objcopy writes records of 16 data bytes; the LF and CR LF variants are
# made from its output, whatever line end it uses.
make_inputs() {
    head -c "$2" /dev/urandom >"$1.bin"
    objcopy -I binary -O ihex "$1.bin" "$1.raw"
    tr -d '\r' <"$1.raw" >"$1.lf.hex"
    rm "$1.bin" "$1.raw"
    [[ ${3:-} == lf-only ]] && return
    sed 's/$/\r/' <"$1.lf.hex" >"$1.crlf.hex"
    tr 'A-F' 'a-f' <"$1.lf.hex" >"$1.lower.hex"
    sed 's/^\(:........\)../\1x /' <"$1.lf.hex" >"$1.junk.hex"
}
# name record-length binary-bytes
make_long_records() {
    ./records "$3" "$2" >"$1.lf.hex"
    sed 's/$/\r/' <"$1.lf.hex" >"$1.crlf.hex"
}
echo "making inputs in $work ..."
make_inputs small 9100000
make_inputs large 91000000
make_long_records r32 32 104000000
make_long_records r255 255 120000000
make_inputs image64k 65536 lf-only
make_inputs image1m 1048576 lf-only
make_inputs image16m 16777216 lf-only

# Brisol writes what objcopy or the generator wrote (their checksums are right and upper case),
# in CR LF.
for input in small.lf.hex small.crlf.hex large.lf.hex large.crlf.hex r32.lf.hex r255.lf.hex; do
    "$brisol" "$input" check.hex >/dev/null
    cmp -s check.hex "${input%%.*}.crlf.hex" || { echo "wrong output for $input" >&2; exit 1; }
done
rm check.hex

megabytes() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.0f", b / 1000000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }

# Seconds taken by `repeat` runs of a command; its output file is removed beforehand, so that no
# run pays for truncating an earlier one.
repeat=1
seconds() {
    local start end
    rm -f "$work/out"
    start=$EPOCHREALTIME
    for ((n = 0; n < repeat; ++n)); do
        "$@"
    done
    end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.5f\n", e - s }'
}
run_brisol() { "$brisol" "$1" out >/dev/null; }
run_reference() { "$reference" "$1" out >/dev/null; }
run_tr() { tr -d '\r' <"$1" >out; }
run_dd() { dd if="$1" of=out bs=64K status=none; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# input round-count tool...: each tool's times in TOOL.times. Interleaved, and each round starting
# with the next tool, so that drifts in the machine's load fall on all alike.
measure() {
    local input=$1 count=$2 round i tool
    shift 2
    local tools=("$@")
    cat "$input" >/dev/null
    for tool in "${tools[@]}"; do : >"$tool.times"; done
    for ((round = 0; round < count; ++round)); do
        for ((i = 0; i < ${#tools[@]}; ++i)); do
            tool=${tools[(round + i) % ${#tools[@]}]}
            seconds "run_$tool" "$input" >>"$tool.times"
        done
    done
}

threads_of() { LD_PRELOAD=$work/threads.so "$brisol" "$1" out 2>&1 >/dev/null | awk '{ print $1 + 1 }'; }

echo
echo "on $(nproc) CPUs$(command -v taskset >/dev/null && taskset -pc $$ | sed 's/.*: / (/; s/$/)/')"
tools=(brisol tr dd)
header=$(printf '%-32s %9s %9s %9s' input brisol "tr -d '\r'" "dd bs=64K")
if [[ -n $reference ]]; then
    tools+=(reference)
    header+=$(printf ' %9s' reference)
fi
header+=$(printf ' %8s %8s %8s' "vs tr" "vs dd" "vs LF")
[[ -n $reference ]] && header+=$(printf ' %8s' "vs ref")
printf '\n%s %8s\n' "$header" threads
upper=
for input in large.lf.hex large.crlf.hex large.lower.hex large.junk.hex r32.lf.hex r32.crlf.hex \
    r255.lf.hex r255.crlf.hex; do
    measure "$input" "$rounds" "${tools[@]}"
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
    case $input in
    r32.*) kind="32-byte, $kind" ;;
    r255.*) kind="255-byte, $kind" ;;
    *) kind="16-byte, $kind" ;;
    esac
    line=$(printf '%-32s %8.3fs %8.3fs %8.3fs' "$kind, $(megabytes "$input") MB" "$b" "$t" "$d")
    [[ -n $reference ]] && line+=$(printf ' %8.3fs' "$(median <reference.times)")
    line+=$(printf ' %8s %8s %8s' "$(ratio "$b" "$t")" "$(ratio "$b" "$d")" "$(ratio "$b" "$upper")")
    [[ -n $reference ]] && line+=$(printf ' %8s' "$(ratio "$b" "$(median <reference.times)")")
    printf '%s %8s\n' "$line" "$(threads_of "$input")"
done
rm -f out
echo "(median of $rounds rounds; targets: at most 1.0x tr, at most 1.1x dd, at most 1.3x LF)"

if [[ -n $reference ]]; then
    # Runs of a few milliseconds: each timing covers enough runs to take about 50 ms.
    printf '\n%-30s %9s %9s %8s %8s\n' "image (Intel HEX, LF)" brisol reference "vs ref" threads
    for image in image64k image1m image16m; do
        case $image in
        image64k) kind="64 KB image"; repeat=20 ;;
        image1m) kind="1 MB image"; repeat=5 ;;
        *) kind="16 MB image"; repeat=1 ;;
        esac
        measure "$image.lf.hex" $((3 * rounds)) brisol reference
        b=$(median <brisol.times)
        r=$(median <reference.times)
        printf '%-30s %8.4fs %8.4fs %8s %8s\n' "$kind, $(stat -c %s "$image.lf.hex") bytes" \
            "$(awk -v t="$b" -v n="$repeat" 'BEGIN { print t / n }')" \
            "$(awk -v t="$r" -v n="$repeat" 'BEGIN { print t / n }')" "$(ratio "$b" "$r")" \
            "$(threads_of "$image.lf.hex")"
    done
    repeat=1
    rm -f out
    echo "(median of $((3 * rounds)) rounds, time per run; target at most 1.02x the reference)"
fi

if command -v valgrind >/dev/null; then
    # glibc copies large blocks with rep movsb, which valgrind counts as an instruction per byte;
    # its vector loop is counted as the machine runs it.
    GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=2147483647 \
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
        printf "peak resident memory: %.2f MiB at %d MB, %.2f MiB at %d MB (%+.1f%%; target within 10%%, at most 16 MiB)\n",
            s / 1024, sm, l / 1024, lm, (l - s) * 100 / s }'
