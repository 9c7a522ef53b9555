#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root and runs the program from
# there; then the same with cmake --install into another prefix.
#   install_test.sh BUILD_DIR CMAKE CPACK
set -euo pipefail
build=$1 cmake=$2 cpack=$3
source "$(dirname "$0")/package_test_lib.sh" "$build" "$cpack"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libpq5 libssl3 libcurl4 zlib1g libc6 libstdc++6; do
    [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
dpkg-deb -e "$deb" "$scratch/control"
# The one conffile is the logrotate snippet: the settings are no conffile, so an upgrade that
# changes the template's documentation never asks.
[[ $(cat "$scratch/control/conffiles") == /etc/logrotate.d/velmora ]] ||
    fail "the conffiles are: $(cat "$scratch/control/conffiles")"
grep -q "adduser --system" "$scratch/control/postinst" || fail "postinst creates no user"
grep -q "install -o root -g velmora -m 0640 /usr/share/doc/velmora/velmora.env.example" "$scratch/control/postinst" ||
    fail "postinst does not make the settings file from the template"
grep -q "try-restart velmora.service" "$scratch/control/postinst" || fail "postinst does not restart on upgrade"

# Debian's checks of a package, at their default level: no error (warnings are printed).
if command -v lintian >/dev/null; then
    lintian --fail-on error "$deb" >"$scratch/lintian.log" 2>&1 ||
        { cat "$scratch/lintian.log" >&2; fail "lintian reports errors"; }
    cat "$scratch/lintian.log"
else
    fail "lintian is not installed (scripts/deps installs it)"
fi

root=$scratch/root
dpkg-deb -x "$deb" "$root"
[[ -x $root/usr/bin/velmora ]] || fail "no usr/bin/velmora"
[[ ! -e $root/etc/velmora/velmora.env ]] || fail "the package ships /etc/velmora/velmora.env"
for doc in copyright changelog.Debian.gz; do
    [[ -s $root/usr/share/doc/velmora/$doc ]] || fail "no /usr/share/doc/velmora/$doc"
done
grep -q "^ *systemctl kill --kill-whom=main --signal=HUP velmora.service" "$root/etc/logrotate.d/velmora" ||
    fail "the logrotate snippet does not signal the service"
env=$root/usr/share/doc/velmora/velmora.env.example
grep -q '^# Environment Configuration' "$env" || fail "$env is not the template"
unit=$root/usr/lib/systemd/system/velmora.service
for line in "ExecStart=/usr/bin/velmora -envfile /etc/velmora/velmora.env" "Restart=on-failure" "User=velmora" \
    "Type=notify" "StartLimitIntervalSec=0" "NoNewPrivileges=yes" "ProtectSystem=strict" "PrivateTmp=yes"; do
    grep -qxF "$line" "$unit" || fail "unit lacks $line"
done
grep -qxF "Requires=velmora.socket" "$unit" || fail "the service does not use velmora.socket"
grep -qxF "ListenStream=127.0.0.1:3000" "$root/usr/lib/systemd/system/velmora.socket" || fail "no velmora.socket"

# The installed program documents itself from anywhere, with no source tree needed.
cd "$scratch"
env -i "$root/usr/bin/velmora" -envdoc >envdoc.out 2>envdoc.err || fail "-envdoc: $(cat envdoc.err)"
env -i "$build/velmora" -envdoc >tree.out
cmp -s envdoc.out tree.out || fail "installed -envdoc differs from the build's"
env -i "$root/usr/bin/velmora" -h 2>help.out && grep -q '^  -migrate-up$' help.out || fail "-h"
env -i "$root/usr/bin/velmora" -version | grep -q '^velmora ' || fail "-version"

# cmake --install into a prefix keeps everything under it.
"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
[[ -x $scratch/prefix/bin/velmora ]] || fail "no prefix/bin/velmora"
[[ $(stat -c %a "$scratch/prefix/etc/velmora/velmora.env") == 600 ]] || fail "prefix settings mode"
grep -qxF "ExecStart=$scratch/prefix/bin/velmora -envfile $scratch/prefix/etc/velmora/velmora.env" \
    "$scratch/prefix/lib/systemd/system/velmora.service" || fail "prefix unit paths"
env -i "$scratch/prefix/bin/velmora" -envdoc | cmp -s - tree.out || fail "prefix -envdoc"
