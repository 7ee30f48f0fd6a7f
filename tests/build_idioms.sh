#!/usr/bin/env bash
# Runs a code block of README.md's "Use in builds", or an example of the manual page's USE IN
# BUILDS, as it stands, against the built brisol in a scratch folder, and checks what it leaves;
# or checks that the manual page shows its marked examples as they are run. In README.md a block
# is the fenced one after a marker line <!-- idiom: NAME --> (or, for what a block prints,
# <!-- output: NAME -->); in the page's source, brisol.1.in, the .EX example after the comment
# line .\" idiom: NAME, its roff escapes read and its "$ " prompts dropped. The build leaves the
# markers out of the page it installs.
#
#   build_idioms.sh BRISOL DOCUMENT EXAMPLES IDIOM
#   build_idioms.sh BRISOL brisol.1.in EXAMPLES manual GROFF PAGE
set -uo pipefail
export LC_ALL=C

brisol=$(realpath "$1") document=$(realpath "$2") examples=$(realpath "$3") idiom=$4
groff=${5:-} page=${6:+$(realpath "$6")}
expected=$examples/firmware.fixed.hex

scratch=$(mktemp -d "${TMPDIR:-/tmp}/brisol-idioms.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin" "$scratch/work"
ln -s "$brisol" "$scratch/bin/brisol"
export PATH="$scratch/bin:$PATH"
cd "$scratch/work" || exit 1
cp "$examples/firmware.hex" .

failures=0
fail() {
    echo "FAIL ($idiom): $*"
    failures=$((failures + 1))
}

# block KIND NAME: the lines of the block after the marker.
block() {
    local text
    if [[ $document == *.md ]]; then
        text=$(MARKER="<!-- $1: $2 -->" awk '
            $0 == ENVIRON["MARKER"] { found = 1; next }
            found && !inside && /^```/ { inside = 1; next }
            inside && /^```/ { exit }
            inside { print }' "$document")
    else
        text=$(roff_example "$2") || exit 1
    fi
    if [[ -z $text ]]; then
        echo "${document##*/} has no block after its $1 marker $2" >&2
        exit 1
    fi
    printf '%s\n' "$text"
}

# The commands of the page's example after .\" idiom: NAME, as a reader sees them: the escapes
# that the examples use read (an unknown one is an error), the "$ " prompts dropped.
roff_example() {
    local text
    text=$(MARKER=".\\\" idiom: $1" awk '
        $0 == ENVIRON["MARKER"] { found = 1; next }
        found && !inside && $0 == ".EX" { inside = 1; next }
        inside && $0 == ".EE" { exit }
        inside { print }' "$document" |
        sed -e 's/\\(aq/'"'"'/g' -e 's/\\(dq/"/g' -e 's/\\-/-/g' -e 's/\\&//g')
    if grep -q '\\[^e]' <<<"$text"; then
        echo "${document##*/}: an escape this script does not read in $1: $text" >&2
        return 1
    fi
    sed -e 's/\\e/\\/g' -e 's/^\$ //' <<<"$text"
}

# Runs a command with a standard input that stays open and never answers, so that a command that
# prompts hangs until the time limit instead of passing; sets $status.
# The pipe's one writer is this script, on descriptor 7, which writes nothing.
mkfifo "$scratch/silent"
exec 7<>"$scratch/silent"
run() {
    timeout 20 "$@" <"$scratch/silent" 7<&-
    status=$?
    ((status != 124)) || fail "$* did not end within 20 s"
}

expect_status() {
    ((status == $1)) || fail "$2: exit status $status, not $1"
}

expect_same_file() {
    cmp -s "$1" "$2" || fail "$3: $2 is not what is expected"
}

case $idiom in
makefile)
    block idiom makefile >Makefile
    run make firmware.fixed.hex >log 2>&1
    expect_status 0 "make firmware.fixed.hex"
    expect_same_file "$expected" firmware.fixed.hex "make firmware.fixed.hex"

    # The quotes keep a name with a blank as one argument.
    cp firmware.hex "my fw.hex"
    run make "my fw.fixed.hex" >log 2>&1
    expect_status 0 "make 'my fw.fixed.hex'"
    expect_same_file "$expected" "my fw.fixed.hex" "make 'my fw.fixed.hex'"

    # A write that fails part way, at a file-size limit below the output's size: make must
    # remove what brisol left.
    rm firmware.fixed.hex
    (
        trap '' XFSZ
        ulimit -f 1
        run make firmware.fixed.hex
        exit "$status"
    ) >log 2>&1
    status=$?
    ((status != 0)) || fail "make succeeded with a write that failed"
    grep -q "Couldn't write output file : firmware.fixed.hex" log ||
        fail "brisol did not report the failed write: $(cat log)"
    [[ ! -e firmware.fixed.hex ]] || fail "make left the partial firmware.fixed.hex"
    ;;

wrong-count)
    block idiom wrong-count >run.sh
    run bash run.sh >out 2>&1
    diff -u <(block output wrong-count | sed 's/[[:space:]]*$//') \
        <(tr -d '\r' <out | sed 's/[[:space:]]*$//') ||
        fail "what the run prints differs from ${document##*/}"
    ;;

pipe-in)
    # Records in upper case whose checksums are right, written in lower case.
    grep -v '[a-f]' "$expected" >good.hex
    tr A-F a-f <good.hex >lower.hex
    block idiom pipe-in >run.sh
    run bash run.sh >out 2>&1
    expect_status 0 "the input pipe"
    expect_same_file good.hex fixed.hex "the input pipe"
    grep -q '^\*\*\* Brisol check complete \*\*\*' out || fail "no completion message"
    ;;

pipe-out)
    block idiom pipe-out >run.sh
    run bash -e run.sh >out 2>err
    expect_status 0 "the output pipes"
    expect_same_file <(tr -d '\r' <"$expected") fixed-lf.hex "the output pipe through tr"
    expect_same_file "$expected" <(gzip -dc fixed.hex.gz) "the output pipe through gzip"
    [[ ! -s out ]] || fail "standard output got: $(cat out)"
    completions=$(grep -c '^\*\*\* Brisol check complete \*\*\*' err)
    ((completions == 1)) || fail "$completions completion messages on standard error, not 1"

    # A reader that stops early ends the run, with the first record and a failed write.
    block idiom pipe-head >head.sh
    run bash -o pipefail head.sh >out 2>err
    expect_status 1 "a reader that stops early"
    expect_same_file <(printf ':00000001FF\r\n') out "a reader that stops early"
    ;;

check-only)
    # A file as Brisol writes it passes and stays as it is; one it would change fails, and so
    # does one with LF line ends.
    block idiom check-only >run.sh
    for case in "fixed:0:$expected" "damaged:1:firmware.hex" "lf:1:lf.hex"; do
        IFS=: read -r name want source <<<"$case"
        tr -d '\r' <"$expected" >lf.hex
        cp "$source" fw.hex
        run bash run.sh >out 2>&1
        expect_status "$want" "the gate on the $name file"
        expect_same_file "$source" fw.hex "the gate on the $name file"
        [[ ! -s out ]] || fail "the gate on the $name file printed $(cat out)"
    done
    ;;

changed-records)
    # diff shows the records whose checksum changed, old and new, and the lines that were
    # dropped, and no record that stayed as it was.
    cp firmware.hex fw.hex
    block idiom changed-records >run.sh
    run bash run.sh >out 2>&1
    expect_status 1 "diff of a file with changed records"
    expect_same_file "$expected" fixed.hex "the rewrite before diff"
    tr -d '\r' <firmware.hex >input.lf
    tr -d '\r' <"$expected" >output.lf
    diff -u <(grep -vxF -f input.lf output.lf | sed 's/^/> /') <(grep '^> ' out) ||
        fail "diff does not show exactly the new records"
    diff -u <(grep -vxF -f output.lf input.lf | sed 's/^/< /') <(grep '^< ' out) ||
        fail "diff does not show exactly the old records and the dropped lines"
    ;;

stdout-pipe)
    block idiom stdout-pipe >run.sh
    run bash run.sh
    expect_status 0 "/dev/stdout as a pipe"
    expect_same_file "$expected" <(grep '^:' mixed.hex) "the records in the mixed stream"
    grep -q '^Intel Hex File Brisol Check' mixed.hex || fail "no banner in the mixed stream"
    grep -q '^\*\*\* Brisol check complete \*\*\*' mixed.hex ||
        fail "no completion message in the mixed stream"
    ;;

stdout-file)
    block idiom stdout-file >run.sh
    run bash run.sh
    expect_status 1 "/dev/stdout as the file standard output goes to"
    grep -q "^Couldn't open output file : /dev/stdout"$'\r'"\$" fixed.hex ||
        fail "fixed.hex does not hold the refusal: $(cat -v fixed.hex)"
    ! grep -q '^:' fixed.hex || fail "records were written into fixed.hex"
    ;;

ci-step)
    # The step's script, as GitHub Actions runs it with `shell: bash`.
    block idiom ci-step >step.yml
    grep -q '^  shell: bash$' step.yml || fail "the step does not run in bash"
    awk '
        /^ *run: \|$/ { match($0, /^ */); key = RLENGTH; body = 1; next }
        body && /^ *$/ { print ""; next }
        body { match($0, /^ */); if (RLENGTH <= key) exit; if (!indent) indent = RLENGTH
               print substr($0, indent + 1) }' step.yml >step.sh
    [[ -s step.sh ]] || fail "no run: | script in the step"
    ci() {
        run bash --noprofile --norc -eo pipefail step.sh >console 2>&1
    }

    mkdir out
    cp firmware.hex out/a.hex
    cp firmware.hex "out/b c.hex"
    ci
    expect_status 0 "two images"
    expect_same_file "$expected" out/a.hex "two images"
    expect_same_file "$expected" "out/b c.hex" "two images"
    [[ ! -s console ]] || fail "two images: the step printed $(cat console)"

    # The first image that fails ends the step, with Brisol's message.
    rm -r out && mkdir out out/b.hex
    cp firmware.hex out/a.hex
    cp firmware.hex out/c.hex
    ci
    expect_status 1 "an image that does not open"
    grep -q "^Couldn't open input file : out/b.hex" console ||
        fail "an image that does not open: the step printed $(cat console)"
    expect_same_file "$expected" out/a.hex "an image that does not open"
    expect_same_file firmware.hex out/c.hex "an image that does not open"

    rm -r out && mkdir out
    ci
    expect_status 1 "no image"
    grep -q "^Couldn't open input file : out/\*.hex" console ||
        fail "no image: the step printed $(cat console)"
    ;;

manual)
    # Every marked example of the page source, as this script reads it, is on the page as groff
    # renders it, blanks aside.
    normalise() {
        sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e 's/[[:space:]][[:space:]]*/ /g' \
            -e 's/^\$ //'
    }
    rendered=$("$groff" -man -Tascii -P-cbou -rLL=250n "$page" 2>&1 | normalise) ||
        fail "groff cannot render $page"
    names=$(sed -n 's/^\.\\" idiom: //p' "$document")
    [[ -n $names ]] || fail "${document##*/} marks no example"
    for name in $names; do
        lines=$(block idiom "$name" | normalise) || exit 1
        while IFS= read -r line; do
            [[ -z $line ]] && continue
            grep -q -x -F -- "$line" <<<"$rendered" || fail "the manual page does not show: $line"
        done <<<"$lines"
    done
    ;;

*)
    echo "unknown idiom $idiom" >&2
    exit 2
    ;;
esac

((failures == 0)) || exit 1
echo "ok: $idiom"
