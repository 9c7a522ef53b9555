#!/usr/bin/env bash
# Installs the Debian package for real with dpkg and apt-get, edits the settings, upgrades to a
# build whose settings template changed (apt-get -y: no question may be asked), rotates the log
# and purges; all inside an overlay of / in a private mount namespace, so the host is left as it
# was. systemd does not run here: stand-ins for systemctl and deb-systemd-invoke record what the
# maintainer scripts ask of it.
#   dpkg_test.sh BUILD_DIR CPACK
set -euo pipefail
build=$1 cpack=$2
if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: installing a package for real needs root (an overlay of / in a mount namespace)"
    exit 77
fi
source "$(dirname "$0")/package_test_lib.sh" "$build" "$cpack"
version=$(dpkg-deb -f "$deb" Version)

# The next build: a later version whose settings template documents a setting differently.
dpkg-deb -R "$deb" "$scratch/next"
sed -i "s/^Version: .*/Version: $version+next1/" "$scratch/next/DEBIAN/control"
echo "# A line the next version added to the documentation." >>"$scratch/next/usr/share/doc/velmora/velmora.env.example"
dpkg-deb --root-owner-group -b "$scratch/next" "$scratch/pkg/velmora_next.deb" >/dev/null

cat >"$scratch/inside.sh" <<'INSIDE'
#!/bin/bash
# Runs in the chroot: $1 is the first package, $2 the next one.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
calls=/var/tmp/systemd-calls
called() { grep -qxF -- "$1" "$calls" || fail "no call '$1' in: $(tr '\n' '|' <"$calls")"; }
for tool in systemctl deb-systemd-invoke; do
    cat >/usr/bin/$tool <<STANDIN
#!/bin/sh
echo "$tool \$*" >>$calls
exit 0
STANDIN
    chmod 755 /usr/bin/$tool
done
mkdir -p /run/systemd/system
: >"$calls"

dpkg -i "$1" >/var/tmp/install.log 2>&1 || { cat /var/tmp/install.log >&2; fail "dpkg -i"; }
getent passwd velmora >/dev/null || fail "no user velmora"
env=/etc/velmora/velmora.env
[[ $(stat -c '%U:%G %a' $env) == "root:velmora 640" ]] || fail "$env is $(stat -c '%U:%G %a' $env)"
cmp -s $env /usr/share/doc/velmora/velmora.env.example || fail "$env is not the template"
[[ $(stat -c '%U:%G %a' /var/lib/velmora) == "velmora:velmora 750" ]] || fail "/var/lib/velmora"
velmora -version | grep -q '^velmora ' || fail "the installed program does not run"
called "systemctl daemon-reload"
! grep -q restart "$calls" || fail "a first installation restarted the service"

echo "ZORV_PORT=8123" >>$env
: >"$calls"
apt-get -y install "$2" </dev/null >/var/tmp/upgrade.log 2>&1 || { cat /var/tmp/upgrade.log >&2; fail "apt-get -y install of the next version"; }
[[ $(dpkg-query -W -f='${Status} ${Version}' velmora) == *"install ok installed"*next1 ]] ||
    fail "after the upgrade: $(dpkg-query -W -f='${Status} ${Version}' velmora)"
[[ -z $(dpkg --audit) ]] || fail "dpkg --audit: $(dpkg --audit)"
grep -qxF "ZORV_PORT=8123" $env || fail "the upgrade lost the edited setting"
socket=/etc/systemd/system/velmora.socket.d/10-settings.conf
grep -qxF "ListenStream=127.0.0.1:8123" $socket || fail "the socket does not carry the edited port over: $(cat $socket)"
grep -q "A line the next version added" /usr/share/doc/velmora/velmora.env.example || fail "the template was not upgraded"
! grep -q "A line the next version added" $env || fail "the upgrade rewrote $env"
called "deb-systemd-invoke try-restart velmora.service"

# logrotate moves the log away and has the service reopen it.
mkdir -p /var/log/velmora
echo '{"message":"Served"}' >/var/log/velmora/velmora.log
: >"$calls"
logrotate -f -s /var/tmp/logrotate.state /etc/logrotate.d/velmora >/var/tmp/logrotate.log 2>&1 ||
    { cat /var/tmp/logrotate.log >&2; fail "logrotate"; }
[[ -s /var/log/velmora/velmora.log.1 ]] || fail "logrotate did not rotate: $(ls /var/log/velmora)"
called "systemctl kill --kill-whom=main --signal=HUP velmora.service"

# Purge: settings and logs go, the backups and the user stay, and the operator is told.
install -d -o velmora -g velmora /var/lib/velmora/backups
echo dump >/var/lib/velmora/backups/20270101_000000_pre_manual.sql.gz
: >"$calls"
apt-get -y purge velmora </dev/null >/var/tmp/purge.log 2>&1 || { cat /var/tmp/purge.log >&2; fail "apt-get purge"; }
! dpkg-query -W -f='${Status}' velmora 2>/dev/null | grep -q installed || fail "still installed"
called "deb-systemd-invoke stop velmora.socket velmora.service"
[[ ! -e $env && ! -e /etc/velmora && ! -e /var/log/velmora && ! -e $socket ]] || fail "purge left the settings or the logs"
[[ -f /var/lib/velmora/backups/20270101_000000_pre_manual.sql.gz ]] || fail "purge removed the backups"
[[ $(ls -A /var/lib/velmora) == backups ]] || fail "purge left $(ls -A /var/lib/velmora)"
getent passwd velmora >/dev/null || fail "purge removed the user that owns the backups"
grep -q "kept the database backups in /var/lib/velmora/backups" /var/tmp/purge.log || fail "purge said nothing of the backups"
echo "dpkg test passed"
INSIDE

# The overlay's upper layer lives on a tmpfs of the namespace: nothing reaches the host's disk.
unshare -m --propagation private bash -euo pipefail -c '
s=$1
mkdir -p "$s/ovl"
mount -t tmpfs tmpfs "$s/ovl"
mkdir "$s/ovl/upper" "$s/ovl/work" "$s/ovl/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$s/ovl/upper,workdir=$s/ovl/work" "$s/ovl/root"
mount --rbind /dev "$s/ovl/root/dev"
mount -t proc proc "$s/ovl/root/proc"
mkdir -p "$s/ovl/root/var/tmp/pkg"
cp "$s"/pkg/*.deb "$s/inside.sh" "$s/ovl/root/var/tmp/pkg/"
chroot "$s/ovl/root" bash /var/tmp/pkg/inside.sh "/var/tmp/pkg/$(basename "$2")" /var/tmp/pkg/velmora_next.deb
' unshare "$scratch" "$deb"
