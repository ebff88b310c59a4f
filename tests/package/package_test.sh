#!/usr/bin/env bash
# The Debian package on this machine, as an administrator uses it: built by
# scripts/package.sh from the build directory the tests run in, checked by
# lintian (hardening included), installed, its unit rated by systemd's
# security review, the service started as its own user with its unit's
# command line, a message acknowledged and kept from other users, watched
# with status by a member of the service's group, driven with start and stop
# through the service manager, upgraded to a rebuilt package of a higher
# version (spool and settings kept), removed (data kept) and purged (the
# user gone; the data directory only when no message waits in it).
#
#   package_test.sh <source dir> <build dir>
#
# Needs root; exits 77 (skipped) without it, or when the package, its user
# or its data directory is on the machine already: the test touches only
# what it installed itself, and purges it on every way out. systemd is
# rarely PID 1 where tests run, so the service is started the way its unit
# starts it (same user, same command line, systemd's environment); the
# unit itself is checked by systemd-analyze.
set -euo pipefail

src=$1 build=$2
pkg=kv-hl7socket user=kv-hl7socket data=/var/lib/kv-hl7socket
unit=/lib/systemd/system/kv_hl7socket.service
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ $(id -u) == 0 ]] || skip "needs root to install a package"
for tool in dpkg-buildpackage lintian mllp_send setpriv; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# One run at a time on the machine (several build trees may run it).
exec 9>/run/lock/kv-hl7socket-package-test.lock
flock -w 300 9 || fail "another package test holds the lock"

status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
if [[ -n $status && $status != not-installed ]]; then
  skip "$pkg is on this machine already ($status); the test leaves it alone"
fi
getent passwd "$user" >/dev/null && skip "user $user exists already"
[[ -e $data ]] && skip "$data exists already"

work=$(mktemp -d)
gateway=""
installed=0
cleanup() {
  if [[ -n $gateway ]]; then
    kill -9 "$gateway" 2>/dev/null || true
    wait "$gateway" 2>/dev/null || true
  fi
  ((installed)) && dpkg --purge "$pkg" >"$work/cleanup.log" 2>&1
  # Purge keeps a data directory with messages; this one is the test's.
  rm -rf "$work" "$data"
}
trap cleanup EXIT
started=$SECONDS

# Two packages of the same build: the one installed first and a higher
# version to upgrade to.
v1deb=$("$src/scripts/package.sh" "$build" --out "$work/v1")
v1=$(dpkg-deb -f "$v1deb" Version)
v2deb=$("$src/scripts/package.sh" "$build" --out "$work/v2" --version "$v1+1")
dpkg --compare-versions "$v1+1" gt "$v1" || fail "$v1+1 does not sort after $v1"
echo "built $v1deb and $v2deb ($((SECONDS - started)) s)"

lintian --fail-on error --display-info "$v1deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian reports errors"; }
grep -E '^[EW]:' "$work/lintian.log" || true
if grep -E 'hardening-no-(bindnow|fortify-functions|relro)' "$work/lintian.log"; then
  fail "the program is not built hardened"
fi
dpkg-deb -c "$v1deb" >"$work/contents"
grep -q ' \./usr/sbin/kv_hl7socket$' "$work/contents" ||
  fail "the program is not in /usr/sbin"

# Starts the service as its unit does and waits until it accepts on port.
start_service() {
  local exec_start port=$1
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  local -a cmd
  mapfile -t cmd < <(python3 -c 'import shlex, sys
print("\n".join(shlex.split(sys.argv[1])))' "$exec_start")
  # SYSTEMD_EXEC_PID is the process's own ID, as under systemd.
  setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs \
    sh -c 'SYSTEMD_EXEC_PID=$$ exec "$@"' sh "${cmd[@]}" \
    >>"$work/service.log" 2>&1 &
  gateway=$!
  for _ in $(seq 150); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$gateway" 2>/dev/null || { cat "$work/service.log"; fail "the service ended"; }
    sleep 0.1
  done
  fail "the service does not accept on port $port"
}
stop_service() {
  kill -TERM "$gateway"
  local rc=0
  wait "$gateway" || rc=$?
  gateway=""
  ((rc == 0)) || { cat "$work/service.log"; fail "the service stopped with $rc"; }
}
# Sends control ID id on port; fails unless it is acknowledged.
send() {
  printf 'MSH|^~\\&|PKG|TEST|GW|TEST|20261217120000||ADT^A01|%s|P|2.5\nPID|1||%s^^^HOSP||DOE^JANE\n' \
    "$2" "$2" >"$work/msg.hl7"
  mllp_send --loose -f "$work/msg.hl7" -p "$1" 127.0.0.1 >"$work/ack" 2>&1 || true
  grep -q "MSA|AA|$2" "$work/ack" || { cat "$work/ack"; fail "$2 was not acknowledged"; }
}

# Install: the program, its user, its data directory, the unit enabled but
# waiting for the settings.
installed=1
dpkg -i "$v1deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install"; }
[[ -x /usr/sbin/kv_hl7socket ]] || fail "no /usr/sbin/kv_hl7socket"
uid=$(id -u "$user") || fail "no user $user"
((uid < 1000)) || fail "$user is not a system user (uid $uid)"
[[ $(stat -c %U:%G:%a "$data") == "$user:$user:750" ]] ||
  fail "$data is $(stat -c %U:%G:%a "$data")"
grep -qx "ConditionPathExists=$data/conninfo.json" "$unit" ||
  fail "the unit does not wait for conninfo.json"
grep -qx "User=$user" "$unit" || fail "the unit does not run as $user"
grep -qx "LimitNOFILE=65536" "$unit" || fail "the unit keeps 1024 descriptors"
[[ -L /etc/systemd/system/multi-user.target.wants/kv_hl7socket.service ]] ||
  fail "the unit is not enabled"
grep -qx "UMask=0027" "$unit" || fail "the unit does not set UMask=0027"
[[ $(cat /usr/lib/kv-hl7socket/data-directory) == "$data" ]] ||
  fail "the package does not name $data as the program's data directory"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "systemd-analyze verify"; }
  # 2.0 on systemd's scale of 0 to 100 is 20.
  systemd-analyze security --offline=true --threshold=20 "$unit" \
    >"$work/security.log" 2>&1 ||
    { grep -E 'Overall|✗' "$work/security.log"; fail "the unit is exposed"; }
fi

# The operator's settings and a port of this test's own.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '%s' '{"logAck": false, "mllpEndBytes": [28, 13], "mllpReplyBytes": [28, 13], "mllpStartBytes": [11], "skipAck": false, "user": "user name goes here"}' >"$work/conninfo.json"
# Settings written by hand under umask 022: the gateway closes them.
install -o "$user" -g "$user" -m 0644 "$work/conninfo.json" "$data/conninfo.json"
install -d -o "$user" -g "$user" -m 0750 "$data/port$port"

start_service "$port"
send "$port" PKG1
first="$data/port$port/files/batch000000001/msg000000001"
[[ $(stat -c %U:%G:%a "$first") == "$user:$user:640" ]] ||
  fail "spool file $first is $(stat -c %U:%G:%a "$first"), not $user:$user:640"
[[ $(stat -c %a "$data/conninfo.json") == 600 ]] ||
  fail "conninfo.json is $(stat -c %a "$data/conninfo.json"), not 600"
[[ $(stat -c %a "$data") == 750 ]] || fail "$data is $(stat -c %a "$data")"
grep -q PKG1 "$first" || fail "$first does not hold PKG1"

# status without --data looks at the package's data directory; a
# monitoring account in the service's group may run it.
rc=0
/usr/sbin/kv_hl7socket status --json >"$work/status.root" 2>&1 || rc=$?
((rc < 2)) || { cat "$work/status.root"; fail "status as root: $rc"; }
grep -q "\"dataDir\": \"$data\"" "$work/status.root" ||
  { cat "$work/status.root"; fail "status does not look at $data"; }
[[ ! -e /usr/sbin/mllp ]] || fail "a command made /usr/sbin/mllp"
rc=0
setpriv --reuid=nobody --regid=nogroup --groups="$user" \
  /usr/sbin/kv_hl7socket status --json >"$work/status.mon" 2>&1 || rc=$?
((rc < 2)) || { cat "$work/status.mon"; fail "status as a group member: $rc"; }
grep -q '"running": true' "$work/status.mon" ||
  { cat "$work/status.mon"; fail "status as a group member sees no gateway"; }
grep -q '"waiting": 1' "$work/status.mon" ||
  { cat "$work/status.mon"; fail "status as a group member does not count PKG1"; }
stop_service

# start and stop go through the service manager to the package's unit,
# which lies in the vendor directory (a stand-in systemctl: systemd is
# rarely PID 1 where tests run).
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<STANDIN
#!/bin/sh
echo "\$*" >>"$work/systemctl.calls"
case "\$1 \$2" in
  "show --property=LoadState,FragmentPath")
    printf 'LoadState=loaded\nFragmentPath=%s\n' "$unit" ;;
  "show --property=ActiveState") cat "$work/active" ;;
  "start --no-block") echo active >"$work/active" ;;
  "stop --no-block") echo inactive >"$work/active" ;;
  *) exit 1 ;;
esac
STANDIN
chmod 0755 "$work/bin/systemctl"
echo inactive >"$work/active"
for verb in start stop; do
  PATH="$work/bin:$PATH" /usr/sbin/kv_hl7socket "$verb" >"$work/$verb.log" 2>&1 ||
    { cat "$work/$verb.log"; fail "kv_hl7socket $verb"; }
  grep -q "^$verb --no-block kv_hl7socket.service$" "$work/systemctl.calls" ||
    { cat "$work/systemctl.calls"; fail "$verb did not reach the unit"; }
done

# Upgrade: the spool and the settings stay; the new program goes on.
cp "$data/conninfo.json" "$work/settings.before"
dpkg -i "$v2deb" >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "upgrade"; }
[[ $(dpkg-query -W -f='${Version}' "$pkg") == "$v1+1" ]] || fail "not upgraded"
cmp -s "$data/conninfo.json" "$work/settings.before" || fail "settings changed by the upgrade"
grep -q PKG1 "$first" || fail "the spool lost PKG1 in the upgrade"
start_service "$port"
send "$port" PKG2
stop_service
grep -lr PKG2 "$data/port$port/files" >/dev/null || fail "PKG2 is not spooled"
grep -q PKG1 "$first" || fail "PKG1 was written over"

# Remove: the program and the unit go, the data and the user stay.
dpkg -r "$pkg" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "remove"; }
[[ ! -e /usr/sbin/kv_hl7socket && ! -e $unit ]] || fail "remove left the program or the unit"
[[ -f $data/conninfo.json ]] || fail "remove deleted the settings"
grep -q PKG1 "$first" || fail "remove deleted the spool"
getent passwd "$user" >/dev/null || fail "remove deleted the user"

# Purge: the user and the unit's enablement go; the data directory stays
# while acknowledged messages wait in it, and purge says so.
dpkg --purge "$pkg" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge"; }
installed=0
grep -q "kept $data: it holds 2 acknowledged messages" "$work/purge.log" ||
  { cat "$work/purge.log"; fail "purge does not say it kept the messages"; }
grep -q PKG1 "$first" || fail "purge deleted the waiting messages"
getent passwd "$user" >/dev/null && fail "purge left the user"
getent group "$user" >/dev/null && fail "purge left the group"
[[ ! -e /etc/systemd/system/multi-user.target.wants/kv_hl7socket.service ]] ||
  fail "purge left the unit enabled"

# With nothing waiting, purge deletes the data directory too.
rm -rf "$data"
installed=1
dpkg -i "$v1deb" >"$work/install2.log" 2>&1 || { cat "$work/install2.log"; fail "install again"; }
dpkg --purge "$pkg" >"$work/purge2.log" 2>&1 || { cat "$work/purge2.log"; fail "purge again"; }
installed=0
[[ ! -e $data ]] || fail "purge left $data with no message in it"
echo "package test passed in $((SECONDS - started)) s"
