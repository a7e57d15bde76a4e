#!/usr/bin/env bash
# scripts/run --demo with its port held by another listener: it must stop with a reason and
# give out no password. With the port free: the password is printed and the viewer meets
# the demo server. The port is one the system picks, so parallel tests never collide.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
# Like the C++ tests' MORVIX_REQUIRE_PEER: a missing peer fails in CI, is skipped elsewhere.
require_peer() {
    [ "${CI:-}" = true ] && fail "peer unavailable: $1"
    echo "SKIP: peer unavailable: $1"
    exit 0
}
for tool in Xvnc vncpasswd ss perl timeout; do
    command -v "$tool" >/dev/null || require_peer "$tool not found"
done
[ -n "${DISPLAY:-}" ] || require_peer "no X display"

work=$(mktemp -d)
holder_pid=
cleanup() {
    [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null && wait "$holder_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# The stand-in viewer records who listens on the demo port and what it sends first.
cat >"$work/viewer" <<VIEWER
#!/usr/bin/env bash
ss -Hltnp "sport = :\$MORVIX_DEMO_PORT" >"$work/listener"
exec 3<>"/dev/tcp/127.0.0.1/\$MORVIX_DEMO_PORT" || exit 1
timeout 10 head -c 12 <&3 >"$work/greeting"
VIEWER
chmod +x "$work/viewer"

run_demo() {
    rm -f "$work/listener" "$work/greeting"
    MORVIX_DEMO_PORT=$1 MORVIX_RUN_VIEWER=$work/viewer timeout 60 "$root/scripts/run" --demo \
        >"$work/out" 2>"$work/err"
}

# Another program listens on the port first.
perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => 0, Listen => 5) or die "$!";
    $| = 1; print $s->sockport, "\n"; sleep 300' >"$work/port" &
holder_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/port")
[ -n "$port" ] || fail "the listener did not start"

run_demo "$port"
rc=$?
grep -qi password "$work/out" && fail "taken port: a password was printed: $(cat "$work/out")"
[ -e "$work/listener" ] && fail "taken port: the viewer was started"
[ $rc -ne 124 ] || fail "taken port: the script did not end within 60 s"
[ $rc -ne 0 ] || fail "taken port: exit code 0"
grep -q "could not start on 127.0.0.1:$port" "$work/err" || fail "taken port: no reason given: $(cat "$work/err")"
grep -q "Address already in use" "$work/err" || fail "taken port: the server's reason is missing: $(cat "$work/err")"
kill -0 "$holder_pid" 2>/dev/null || fail "the other listener was stopped"

# The same port, free now.
kill "$holder_pid"; wait "$holder_pid" 2>/dev/null; holder_pid=
run_demo "$port"
rc=$?
[ $rc -eq 0 ] || fail "free port: exit code $rc: $(cat "$work/err")"
grep -Eq "^Demo VNC server on 127\.0\.0\.1:$port \(display :[0-9]+\), password: [0-9a-f]{12}$" "$work/out" \
    || fail "free port: no password line: $(cat "$work/out")"
grep -q '"Xvnc"' "$work/listener" || fail "free port: the viewer met another listener: $(cat "$work/listener")"
[ "$(cat "$work/greeting")" = "RFB 003.008" ] || fail "free port: no RFB greeting"
# The demo server goes with the script.
demo_pid=$(sed -n 's/.*"Xvnc",pid=\([0-9]*\),.*/\1/p' "$work/listener")
for _ in $(seq 1 50); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$demo_pid" 2>/dev/null && fail "free port: the demo server outlived the script"
echo "PASS"
