#!/usr/bin/env bash
# The Debian package on this machine, as an administrator uses it: built by
# scripts/package.sh from the build directory the tests run in, checked by
# lintian, installed, the service started as its own user with its unit's
# command line, a message acknowledged, upgraded to a rebuilt package of a
# higher version (spool and settings kept), removed (data kept) and purged
# (data and user gone).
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
  rm -rf "$work"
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

lintian --fail-on error "$v1deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian reports errors"; }
grep -E '^[EW]:' "$work/lintian.log" || true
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
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "systemd-analyze verify"; }
fi

# The operator's settings and a port of this test's own.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '%s' '{"logAck": false, "mllpEndBytes": [28, 13], "mllpReplyBytes": [28, 13], "mllpStartBytes": [11], "skipAck": false, "user": "user name goes here"}' >"$work/conninfo.json"
install -o "$user" -g "$user" -m 0600 "$work/conninfo.json" "$data/conninfo.json"
install -d -o "$user" -g "$user" -m 0750 "$data/port$port"

start_service "$port"
send "$port" PKG1
stop_service
first="$data/port$port/files/batch000000001/msg000000001"
[[ $(stat -c %U "$first") == "$user" ]] || fail "no spool file of $user at $first"
grep -q PKG1 "$first" || fail "$first does not hold PKG1"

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

# Purge: the data directory, the user and the unit's enablement go.
dpkg --purge "$pkg" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge"; }
installed=0
[[ ! -e $data ]] || fail "purge left $data"
getent passwd "$user" >/dev/null && fail "purge left the user"
getent group "$user" >/dev/null && fail "purge left the group"
[[ ! -e /etc/systemd/system/multi-user.target.wants/kv_hl7socket.service ]] ||
  fail "purge left the unit enabled"
echo "package test passed in $((SECONDS - started)) s"
