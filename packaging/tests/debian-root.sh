#!/bin/bash
# Installs, upgrades, removes and purges the .deb in a clean Debian root, as an administrator
# would with apt, and checks what each step leaves. Run as root, inside its own mount
# namespace (unshare --mount), by the packaging test:
#   debian-root.sh ROOT_CACHE WORKDIR FIRST.deb SECOND.deb
# ROOT_CACHE is a tarball of a minimal root; it is made with debootstrap from the machine's
# configured Debian mirror when missing. Every question dpkg would ask reads end-of-file.
# systemd-nspawn boots the root once, to run the installed units under systemd.
set -euo pipefail
cache=$1 work=$2 first=$3 second=$4
root=$work/root
fail() {
	echo "FAIL: $*" >&2
	exit 1
}
step() { printf '\n=== %s\n' "$*"; }

mirror() {
	local m
	m=$(grep -hsE '^(URIs:|deb) ' /etc/apt/sources.list /etc/apt/sources.list.d/*.sources \
		/etc/apt/sources.list.d/*.list | grep -oE 'https?://[^ ]*/debian/?( |$)' | head -1 || true)
	echo "${m:-http://deb.debian.org/debian}" | tr -d ' '
}

if [ ! -s "$cache" ]; then
	step "debootstrap (made once, kept in $cache)"
	mkdir -p "$work/bootstrap"
	debootstrap --variant=minbase bookworm "$work/bootstrap" "$(mirror)" >"$work/debootstrap.log" 2>&1 ||
		{ tail -20 "$work/debootstrap.log"; fail "debootstrap"; }
	tar -C "$work/bootstrap" -cf "$cache.tmp" . && mv "$cache.tmp" "$cache"
	rm -rf "$work/bootstrap"
fi
mkdir -p "$root"
tar -C "$root" -xf "$cache"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
# No service may start inside the root.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
cp "$first" "$root/tmp/first.deb"
cp "$second" "$root/tmp/second.deb"

in_root() { DEBIAN_FRONTEND=noninteractive chroot "$root" "$@" </dev/null; }
apt_root() { in_root apt-get -y -q -o APT::Sandbox::User=root "$@"; }
mode() { stat -c '%a %U %G' "$root$1"; }
runtime=/opt/qzx_pam_zentrok

step "install"
apt_root update >/dev/null
apt_root install ./tmp/first.deb
[ -f "$root$runtime/key" ] || fail "no key file after installation"
[ "$(mode $runtime/key)" = "600 root root" ] || fail "key file mode: $(mode $runtime/key)"
grep -qxE '[0-9a-f]{64}' "$root$runtime/key" || fail "key file content is not a random key"
key=$(cat "$root$runtime/key")

step "the installed daemon runs on the installed key"
mkdir -p "$root/etc/pam_zentrok/qzx.ini.d"
cat >"$root/etc/pam_zentrok/qzx.ini.d/50-test.ini" <<'INI'
log = /var/log/quorvane-pam.log
sentry = off
send_stats = off
RBL_timeout = 0
idle_timeout = 0
INI
# Every outside endpoint named on the command line: the daemon reads none from the environment.
chroot "$root" /usr/sbin/quorvane-pam -systemd-dir /nonexistent -syslog-socket /nonexistent \
	-vexd-socket /nonexistent -identity-file /nonexistent -own-ip-url https://127.0.0.1:9/ \
	-agent-command /bin/false -sentry-dsn https://0123456789abcdef@127.0.0.1:9/1 \
	</dev/null >"$work/daemon.out" 2>&1 &
daemon=$!
for _ in $(seq 100); do
	[ -S "$root$runtime/pam_quorvane.sock" ] && break
	sleep 0.1
done
reply=$(chroot "$root" quorvane-pam-cli --json check alice 127.0.0.1 || true)
kill -TERM "$daemon"
wait "$daemon" || fail "daemon exit status $?: $(cat "$work/daemon.out")"
[ "$reply" = '{"action":"QZX_OK","message":"","reply":true}' ] ||
	fail "check reply: $reply; daemon: $(cat "$work/daemon.out")"
grep -q 'Starting quorvane-pam' "$root/var/log/quorvane-pam.log" || fail "daemon log"
if grep -q 'fallback' "$root/var/log/quorvane-pam.log" "$work/daemon.out"; then
	fail "daemon ran on the fallback key"
fi
[ -d "$root$runtime/db/leveldb" ] || fail "no store"

step "the service under systemd, inside its sandbox"
# systemd as PID 1 of a container (systemd-nspawn) on the same root runs the installed units:
# the sandbox of the service, the socket's group, peer names of other users' processes, a
# reload that creates its own socket, and the failure watchdog's agent command (a stand-in).
apt_root install --no-install-recommends systemd >/dev/null
in_root groupadd -r dovecot
cat >"$root/usr/bin/quorvane-agent" <<'AGENT'
#!/bin/sh
{
	printf 'arg %s\n' "$@"
	grep -E '^(CapBnd|NoNewPrivs|Seccomp):' /proc/self/status
	if touch /etc/qv-probe 2>/dev/null; then echo "/etc writable"; else echo "/etc read-only"; fi
} >/var/log/qv-agent.out
AGENT
chmod 755 "$root/usr/bin/quorvane-agent"
cat >"$root/usr/local/sbin/qv-check" <<'CHECK'
#!/bin/bash
# Runs at the container's boot, outside the sandbox; every line of its output is a finding.
exec >/var/log/qv-check.out 2>&1
ini=/etc/pam_zentrok/qzx.ini.d
systemctl start quorvane-pam.service
echo "active: $(systemctl is-active quorvane-pam.service)"
echo "module socket: $(stat -c '%G %a' /opt/qzx_pam_zentrok/pam_quorvane.sock)"
echo "check: $(quorvane-pam-cli --json check alice 127.0.0.1)"
# A client of another user (in group dovecot) with a wrong key: the daemon names its program.
echo wrong-key-0123456 >/run/qv-wrong.key
chmod 644 /run/qv-wrong.key
setpriv --reuid=65534 --regid=65534 --groups="$(getent group dovecot | cut -d: -f3)" \
	quorvane-pam-cli --key-file /run/qv-wrong.key check bob 127.0.0.1 >/dev/null
for _ in $(seq 50); do grep -q 'Incorrect signature' /var/log/quorvane-pam.log && break; sleep 0.1; done
grep 'Incorrect signature' /var/log/quorvane-pam.log | grep -o 'process_path=[^ ]*' | sed 's/^/peer: /'
# A reload to a new socket path: the daemon creates the socket itself and gives it to dovecot.
echo "socket = /run/qv-mod.sock" >"$ini/60-socket.ini"
systemctl reload quorvane-pam.service
for _ in $(seq 50); do [ -S /run/qv-mod.sock ] && break; sleep 0.1; done
echo "own socket: $(stat -c '%G %A' /run/qv-mod.sock)"
echo "own check: $(quorvane-pam-cli --json check alice 127.0.0.1)"
rm "$ini/60-socket.ini"
# A drop-in the daemon would not start on: the reload and an upgrade's restart are refused,
# and the same daemon keeps serving.
pid=$(systemctl show -p MainPID --value quorvane-pam.service)
echo "no equals sign" >"$ini/60-broken.ini"
systemctl reload quorvane-pam.service 2>/dev/null && echo "broken reload: done" || echo "broken reload: refused"
/var/lib/dpkg/info/quorvane-pam.postinst configure 6.5.5-0 >/var/log/qv-postinst.out 2>&1
echo "postinst: $? $(grep -c 'fatal: fail to read config' /var/log/qv-postinst.out)"
[ "$(systemctl show -p MainPID --value quorvane-pam.service)" = "$pid" ] && echo "same daemon: yes"
# The client would not read the broken configuration either: its socket (still the one of the
# reload above) and key named.
echo "broken check: $(quorvane-pam-cli --socket /run/qv-mod.sock \
	--key-file /opt/qzx_pam_zentrok/key --json check alice 127.0.0.1)"
rm "$ini/60-broken.ini"
# A start that fails, with a watchdog limit of 0: the agent command runs at once.
printf 'failure_watchdog_limit = 0\nlog = /nonexistent/quorvane-pam.log\n' >"$ini/60-fail.ini"
systemctl restart quorvane-pam.service
for _ in $(seq 100); do [ -s /var/log/qv-agent.out ] && break; sleep 0.1; done
rm "$ini/60-fail.ini"
systemctl stop quorvane-pam.service quorvane-pam.socket
echo "journal: $(journalctl --no-pager -q -u quorvane-pam.service | grep -c 'failed to execute callback')"
CHECK
chmod 755 "$root/usr/local/sbin/qv-check"
cat >"$root/etc/systemd/system/qv-check.service" <<'UNIT'
[Unit]
Description=Checks of the quorvane-pam package test
After=quorvane-pam.socket
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/qv-check
ExecStopPost=/bin/systemctl --no-block poweroff
UNIT
umount "$root/proc"
machine=qvpkg-$$
timeout 90 systemd-nspawn -q -D "$root" --machine="$machine" --register=no --keep-unit -b \
	-- systemd.unit=qv-check.service >"$work/nspawn.log" 2>&1 || true
rmdir "/run/systemd/nspawn/propagate/$machine" 2>/dev/null || true
mount -t proc proc "$root/proc"
rm "$root/etc/systemd/system/qv-check.service"
findings=$(cat "$root/var/log/qv-check.out" 2>/dev/null || true)
echo "$findings"
expect() {
	grep -qxF "$1" <<<"$findings" || fail "under systemd: no \"$1\"; $(tail -30 "$work/nspawn.log")"
}
expect "active: active"
expect "module socket: dovecot 660"
expect 'check: {"action":"QZX_OK","message":"","reply":true}'
expect "peer: process_path=/usr/bin/quorvane-pam-cli"
expect "own check: {\"action\":\"QZX_OK\",\"message\":\"\",\"reply\":true}"
expect "journal: 0"
expect "broken reload: refused"
expect "postinst: 0 1"
expect "same daemon: yes"
expect 'broken check: {"action":"QZX_OK","message":"","reply":true}'
grep -qE '^own socket: dovecot .{4}rw' <<<"$findings" || fail "own socket not the dovecot group's"
agent=$(cat "$root/var/log/qv-agent.out" 2>/dev/null || true)
echo "$agent"
# The command ran with the service's bounding set (CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_SYS_PTRACE),
# no new privileges, the system-call filter, and a read-only /etc.
want=$(printf 'arg config\narg update\narg {"PAM": {"ftp_protection": false}}\nCapBnd:\t0000000000080003\nNoNewPrivs:\t1\nSeccomp:\t2\n/etc read-only')
[ "$agent" = "$want" ] || fail "agent command under the sandbox: $agent"
rm -f "$root/var/log/qv-agent.out" "$root/var/log/qv-check.out" "$root/var/log/qv-postinst.out"

step "upgrade with a locally edited configuration"
echo "USER_LOCK_ATTEMPTS = 3" >>"$root/etc/pam_zentrok/qzx.ini"
edited=$(cat "$root/etc/pam_zentrok/qzx.ini")
apt_root install ./tmp/second.deb
[ "$(in_root dpkg-query -W -f='${Version}' quorvane-pam)" = "$(dpkg-deb -f "$second" Version)" ] ||
	fail "not upgraded"
[ "$(cat "$root/etc/pam_zentrok/qzx.ini")" = "$edited" ] || fail "edited configuration replaced"
[ "$(cat "$root$runtime/key")" = "$key" ] || fail "key file replaced on upgrade"
[ -f "$root/etc/pam_zentrok/qzx.ini.d/50-test.ini" ] || fail "drop-in lost"
leftovers=$(find "$root/etc" -name '*.dpkg-*' -o -name '*.ucf-*')
[ -z "$leftovers" ] || fail "conffile leftovers: $leftovers"

step "remove keeps the store and the key"
apt_root remove quorvane-pam
[ "$(cat "$root$runtime/key")" = "$key" ] || fail "key file gone after remove"
[ -d "$root$runtime/db/leveldb" ] || fail "store gone after remove"
[ ! -e "$root/usr/sbin/quorvane-pam" ] || fail "daemon still installed"

step "purge removes them"
# The admin socket as a stopped socket unit leaves it (a plain file stands in for it here).
mkdir -p "$root/run/quorvane-pam"
: >"$root/run/quorvane-pam/admin.sock"
apt_root purge quorvane-pam
[ ! -e "$root/run/quorvane-pam" ] || fail "/run/quorvane-pam left after purge: $(ls -A "$root/run/quorvane-pam")"
[ ! -e "$root$runtime" ] || fail "$runtime left after purge: $(ls -A "$root$runtime")"
[ ! -e "$root/etc/pam_zentrok/qzx.ini" ] || fail "configuration left after purge"
[ ! -e "$root/var/lib/quorvane-pam" ] || fail "/var/lib/quorvane-pam left after purge"
# The administrator's own drop-in is not the package's.
[ -f "$root/etc/pam_zentrok/qzx.ini.d/50-test.ini" ] || fail "purge removed a local drop-in"

step "a key file that was there before is kept, and kept by purge"
mkdir -p "$root$runtime"
echo "administrators-own-key" >"$root$runtime/key"
apt_root install ./tmp/first.deb
[ "$(cat "$root$runtime/key")" = "administrators-own-key" ] || fail "existing key replaced"
apt_root purge quorvane-pam
[ "$(cat "$root$runtime/key")" = "administrators-own-key" ] || fail "purge removed a key it did not create"
echo "debian-root: all steps passed"
