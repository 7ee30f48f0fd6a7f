# Sourced by the shell tests that run Windows programs under Wine: counting failures, and a host
# path as Windows programs under Wine name it.

failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Wine maps the whole file system to drive Z:.
windows_path() {
    printf 'Z:%s' "${1//\//\\}"
}
