# Sourced by the package tests: a scratch folder that goes at exit, fail, and the package
# built into the scratch folder ($deb is its path).
#   package_test_lib.sh BUILD_DIR CPACK
scratch=$(mktemp -d /tmp/velmora-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

"$2" --config "$1/CPackConfig.cmake" -B "$scratch/pkg" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$scratch"/pkg/velmora_*.deb)
