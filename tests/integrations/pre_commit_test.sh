#!/usr/bin/env bash
# Brisol's pre-commit hook, run by pre-commit at `git commit` in a scratch repository, in both
# its forms: the guide's `repo: local` configuration of an installed Brisol's brisol-each, and
# the hook of .pre-commit-hooks.yaml from a clone of a repository that holds it (as a `repo:` of
# Brisol's repository is used, here without a network). Two and three images staged at once,
# one of them in a folder where it cannot be rewritten: each image rewritten on its own, never
# one into another, the commit refused, and the image that failed named with Brisol's message.
#
#   pre_commit_test.sh PREFIX
# shellcheck source=tests/integrations/common.sh
. "$(dirname "$0")/common.sh"
skip_without git pre-commit
prefix=$(installed_prefix "$1")
brisol=$prefix/bin/brisol
export PATH="$prefix/bin:$PATH"
export PRE_COMMIT_HOME="$scratch/pre-commit cache"
export GIT_AUTHOR_NAME=Tester GIT_AUTHOR_EMAIL=tester@example.invalid
export GIT_COMMITTER_NAME=Tester GIT_COMMITTER_EMAIL=tester@example.invalid
export GIT_CONFIG_NOSYSTEM=1

# A repository that offers the hook as Brisol's does.
hooks="$scratch/hook repository"
mkdir -p "$hooks/packaging"
cp "$source_dir/.pre-commit-hooks.yaml" "$hooks/"
cp -p "$source_dir/packaging/brisol-each" "$hooks/packaging/"
git -C "$hooks" init -q
git -C "$hooks" add -A
git -C "$hooks" commit -q -m hooks
hooks_rev=$(git -C "$hooks" rev-parse HEAD)

config_local() {
    guide_block pre-commit
}
config_remote() {
    printf 'repos:\n  - repo: %s\n    rev: %s\n    hooks:\n      - id: brisol\n' \
        "$hooks" "$hooks_rev"
}

commit() {
    timeout 120 git commit -q -m "$1" </dev/null >"$log" 2>&1
}

for form in local remote; do
    work="$scratch/project $form"
    log="$scratch/$form.log"
    mkdir "$work"
    cd "$work" || exit 1
    git init -q
    "config_$form" >.pre-commit-config.yaml
    git add .pre-commit-config.yaml
    timeout 120 pre-commit install </dev/null >/dev/null || fail "$form: pre-commit install fails"

    # Two images with different records, and a text file the hook leaves alone.
    cp "$examples/firmware.hex" app.hex
    tac "$examples/firmware.hex" >"boot loader.HEX"
    echo notes >notes.txt
    for image in app.hex "boot loader.HEX"; do
        bare_rewrite "$image" "../$image.expected"
    done
    git add app.hex "boot loader.HEX" notes.txt
    if commit "two images"; then
        fail "$form: the commit of two images with stale checksums is not refused"
    fi
    grep -q 'files were modified by this hook' "$log" ||
        fail "$form: the hook does not report modified files: $(cat "$log")"
    for image in app.hex "boot loader.HEX"; do
        expect_same_file "../$image.expected" "$image" "$form: two images"
    done
    [[ $(cat notes.txt) == notes ]] || fail "$form: notes.txt was changed"
    git add -A
    commit "two images, rewritten" || fail "$form: the commit of rewritten images fails: $(cat "$log")"

    # Three images, the first in a folder where no new file can be made.
    cp "$examples/firmware.hex" a.hex
    tac "$examples/firmware.hex" >b.hex
    mkdir "3rd party"
    cp "$examples/firmware.hex" "3rd party/c.hex"
    for image in a.hex b.hex; do
        bare_rewrite "$image" "../$image.expected"
    done
    git add a.hex b.hex "3rd party/c.hex"
    chmod a-w "3rd party"
    if commit "three images"; then
        fail "$form: the commit with an image that cannot be rewritten is not refused"
    fi
    tr -d '\r' <"$log" | grep -qx "Couldn't open output file : 3rd party/c.hex" ||
        fail "$form: the image that cannot be rewritten is not named: $(cat "$log")"
    for image in a.hex b.hex; do
        expect_same_file "../$image.expected" "$image" "$form: three images"
    done
    expect_same_file "$examples/firmware.hex" "3rd party/c.hex" "$form: the image not rewritten"
    cd "$scratch" || exit 1
done
finish
