#!/usr/bin/env bash
# Brisol's wheel installed with pip, from the wheel file alone (--no-index), into a fresh
# virtual environment: the guide's pip snippet, `brisol` and `python -m brisol` on the example,
# the installed program the very file the wheel holds (no launcher in front of it), and a run of
# it timed against the bare program given; then the PlatformIO script run by that environment's
# Python, which finds the program through the wheel's record.
#
#   wheel_test.sh WHEEL BARE_PROGRAM [PYTHON]     (PYTHON: /usr/bin/python3, Debian's)
# shellcheck source=tests/integrations/common.sh
. "$(dirname "$0")/common.sh"
wheel=$(realpath "$1")
bare=$(realpath "$2")
python=${3:-/usr/bin/python3}
expected=$examples/firmware.fixed.hex
brisol=$bare
log=$scratch/log

# System site packages: SCons, for the PlatformIO script, is Debian's.
venv="$scratch/v env"
"$python" -m venv --system-site-packages "$venv" || fail "no virtual environment"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
"$venv/bin/pip" install --no-index "$wheel" >"$log" 2>&1 || fail "pip install fails: $(cat "$log")"

work=$scratch/work
mkdir "$work"
cd "$work" || exit 1
cp "$examples/firmware.hex" .

# The guide's snippet, with pip taking the wheel file in place of the package index.
guide_block pip >pip.sh
(
    export PATH="$venv/bin:$PATH" WHEELS=${wheel%/*}
    pip() { command pip "$@" --no-index --find-links "$WHEELS"; }
    export -f pip
    timeout 60 bash -e pip.sh </dev/null >"$log" 2>&1
) || fail "the guide's pip snippet fails: $(cat "$log")"
expect_same_file "$expected" fixed.hex "the guide's pip snippet"

run_example() {
    rm -f fixed.hex
    "$@" firmware.hex fixed.hex </dev/null >console || fail "$* exits with status $?"
    expect_same_file "$expected" fixed.hex "$*"
    grep -q '^\*\*\* Brisol check complete \*\*\*'$'\r''$' console ||
        fail "$* does not report completion"
}
run_example "$venv/bin/brisol"
run_example "$venv/bin/python" -m brisol

program=$("$venv/bin/python" -c 'import brisol; print(brisol.program())')
[[ $program -ef $venv/bin/brisol ]] || fail "brisol.program() gives $program"
unzip -p "$wheel" 'brisol-*.data/scripts/brisol' | cmp -s - "$venv/bin/brisol" ||
    fail "the installed brisol is not the program the wheel holds"

# A run from the wheel against the bare program, interleaved in rounds; the quickest round of
# each counts. A Python launcher in front of the program would cost many times its start.
runs=50
microseconds() {
    local now=$EPOCHREALTIME
    echo $((10#${now/./}))
}
best() {
    local program=$1 best=$2 start elapsed
    start=$(microseconds)
    for ((run = 0; run < runs; run++)); do
        "$program" firmware.hex timed.hex </dev/null >/dev/null
    done
    elapsed=$(($(microseconds) - start))
    echo $((best && best < elapsed ? best : elapsed))
}
bare_time=0 wheel_time=0
for _ in 1 2 3 4 5; do
    bare_time=$(best "$bare" "$bare_time")
    wheel_time=$(best "$venv/bin/brisol" "$wheel_time")
done
percent=$((wheel_time * 100 / bare_time))
echo "a run from the wheel takes $percent % of the bare program's" \
    "($wheel_time and $bare_time microseconds for $runs runs)"
((percent < 150)) || fail "a run from the wheel takes $percent % of the bare program's"

bash "$source_dir/tests/integrations/platformio_test.sh" --wheel "$venv/bin/python" ||
    fail "the PlatformIO script does not find the wheel's brisol"
finish
