# shellcheck shell=bash
# Sourced by the integration tests: their scratch folder, failures, the blocks of their guide
# (doc/integrations.md), and the unprivileged user they run as when started as root (for whom no
# folder is read-only).
set -uo pipefail
export LC_ALL=C

source_dir=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../..")
examples=$source_dir/examples
guide=$source_dir/doc/integrations.md
test_name=$(basename "$0" .sh)

# As root, runs the script again as nobody, in a scratch folder of nobody's, and removes it
# afterwards (nobody may not remove a folder of /tmp where /tmp is not sticky).
if ((EUID == 0)); then
    outer=$(mktemp -d "${TMPDIR:-/tmp}/brisol-integration.XXXXXX")
    chmod 755 "$outer"
    mkdir "$outer/scratch"
    chown nobody:nogroup "$outer/scratch"
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
        env HOME="$outer/scratch" TMPDIR="$outer/scratch" BRISOL_TEST_SCRATCH="$outer/scratch" \
        bash "$(realpath "$0")" "$@"
    status=$?
    rm -rf "$outer"
    exit $status
fi
if [[ -n ${BRISOL_TEST_SCRATCH:-} ]]; then
    scratch=$BRISOL_TEST_SCRATCH
else
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/brisol-integration.XXXXXX")
    trap 'chmod -R u+w "$scratch"; rm -rf "$scratch"' EXIT
fi

# No setting of the user's (git's, pip's, CMake's package registry) reaches the tools run.
export HOME=$scratch XDG_CONFIG_HOME=$scratch/.config

failures=0
fail() {
    echo "FAIL ($test_name): $*"
    failures=$((failures + 1))
}

finish() {
    ((failures == 0)) || exit 1
    echo "ok: $test_name"
    exit 0
}

# An installed tree (cmake --install, a package unpacked) with bin/brisol.
installed_prefix() {
    local prefix
    prefix=$(realpath "$1") || exit 2
    if ! [[ -x $prefix/bin/brisol ]]; then
        echo "$test_name: no brisol that $(id -un) can run in $prefix/bin" >&2
        exit 2
    fi
    printf '%s\n' "$prefix"
}

# The lines of the guide's fenced block after the marker <!-- idiom: NAME -->.
guide_block() {
    local text
    text=$(awk -v marker="<!-- idiom: $1 -->" '
        $0 == marker { found = 1; next }
        found && !inside && /^```/ { inside = 1; next }
        inside && /^```/ { exit }
        inside { print }' "$guide")
    if [[ -z $text ]]; then
        echo "doc/integrations.md has no block after <!-- idiom: $1 -->" >&2
        exit 2
    fi
    printf '%s\n' "$text"
}

# What the bare program makes of FILE, in OUT.
bare_rewrite() {
    "$brisol" "$1" "$2" </dev/null >/dev/null || fail "the bare brisol fails on $1"
}

expect_same_file() {
    cmp -s "$1" "$2" || fail "$3: $2 is not what is expected"
}

skip_without() {
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null; then
            echo "skipped: $test_name needs $tool"
            exit 77
        fi
    done
}
