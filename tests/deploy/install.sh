#!/usr/bin/env bash
# scripts/install into a throw-away root: the files, modes and owners it
# leaves, that a second install keeps what an operator changed, that the
# unit passes systemd-analyze verify and security there and lets the agent
# write what it writes, and its errors.
# Usage: install.sh AGENT-BINARY
set -euo pipefail
binary=${1:?usage: install.sh AGENT-BINARY}
repo=$(cd "$(dirname "$0")/../.." && pwd)
# The install creates a user and sets owners (CI runs as root).
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

R="$tmp/root"
mkdir -p "$R/etc"
echo 'root:x:0:0:root:/root:/bin/bash' >"$R/etc/passwd"
echo 'root:x:0:' >"$R/etc/group"
echo 'root:*:19000:0:99999:7:::' >"$R/etc/shadow"
echo 'root:*::' >"$R/etc/gshadow"
"$repo/scripts/install" --root "$R" --binary "$binary" >"$tmp/first.log"

uid=$(awk -F: '$1 == "tolvane" { print $3 }' "$R/etc/passwd")
shell=$(awk -F: '$1 == "tolvane" { print $7 }' "$R/etc/passwd")
[ -n "$uid" ] && [ "$uid" -lt 1000 ] || fail "no system user tolvane (uid '$uid')"
[ "$shell" = /usr/sbin/nologin ] || fail "the service user has the shell '$shell'"

# path, mode, owner (u = the service user)
while read -r path mode owner; do
  if [ ! -e "$R$path" ]; then fail "$path missing"; continue; fi
  got_mode=$(stat -c %a "$R$path")
  got_owner=$(stat -c %u "$R$path")
  want_owner=0; [ "$owner" = u ] && want_owner=$uid
  [ "$got_mode" = "$mode" ] || fail "$path has mode $got_mode, want $mode"
  [ "$got_owner" = "$want_owner" ] || fail "$path belongs to uid $got_owner, want $want_owner"
done <<'FILES'
/usr/bin/tolvane 755 root
/usr/lib/systemd/system/tolvane.service 644 root
/usr/share/doc/tolvane/operators.md 644 root
/etc/logrotate.d/tolvane 644 root
/etc/tolvane 750 root
/etc/tolvane/tolvane.yaml 640 root
/etc/tolvane/config.env 600 root
/home/tolvane 700 u
/var/lib/tolvane 700 u
/var/log/tolvane 750 u
FILES
[ "$(stat -c %g "$R/etc/tolvane/tolvane.yaml")" = "$(awk -F: '$1 == "tolvane" { print $3 }' "$R/etc/group")" ] ||
  fail "tolvane.yaml is not readable by the service user's group"
"$R/usr/bin/tolvane" -version | grep -qx '2.3.2' || fail "the installed agent does not run"
# The example configuration is one the agent accepts, with a time limit.
if cfg=$("$(dirname "$0")/agent_loads.sh" "$R/usr/bin/tolvane" "$R/etc/tolvane/tolvane.yaml"); then
  grep -q '"HTTPTimeout":30' <<<"$cfg" || fail "the example configuration reads as $cfg"
else
  fail "the agent does not run on the example configuration: $cfg"
fi

# --- the unit ----------------------------------------------------------------
# verify resolves the unit's dependencies and commands inside the root, so
# the root gets the host's units and kill; the manager itself is not needed.
cp -an /usr/lib/systemd/system/. "$R/usr/lib/systemd/system/"
install -D /usr/bin/kill "$R/bin/kill"
if ! out=$(systemd-analyze verify --root="$R" tolvane.service 2>&1) || [ -n "$out" ]; then
  fail "systemd-analyze verify: $out"
fi
unit="$R/usr/lib/systemd/system/tolvane.service"
systemd-analyze security --offline=yes "$unit" >"$tmp/security.txt" 2>&1 || true
score=$(sed -n 's/.*Overall exposure level for tolvane.service: \([0-9.]*\).*/\1/p' "$tmp/security.txt")
echo "systemd-analyze security: exposure $score"
systemd-analyze security --offline=yes --threshold=20 "$unit" >/dev/null 2>&1 ||
  fail "exposure $score is above 2.0: $(grep '✗' "$tmp/security.txt")"
grep -qx 'Restart=always' "$unit" || fail "the unit does not restart the agent"

# Everything the agent writes must be writable in the unit's sandbox: the
# bundle paths of the installed configuration, the -logfile, the token file.
writable=$(sed -n 's/^ReadWritePaths=//p; s/^StateDirectory=\(.*\)/\/var\/lib\/\1/p; s/^LogsDirectory=\(.*\)/\/var\/log\/\1/p' "$unit" | tr ' ' '\n')
logfile=$(sed -n 's/^ExecStart=.* -logfile \([^ ]*\).*/\1/p' "$unit")
envfiles=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit" | tr '\n' ' ')
tokenfile=/home/tolvane/config.env   # where -bootstrap-sp saves the token
bundles=$(sed -n 's/^ *\(current\|new\)-certificate-path: *//p' "$R/etc/tolvane/tolvane.yaml")
for path in $logfile $tokenfile $bundles; do
  ok=no
  for w in $writable; do case "$path" in "$w"/*) ok=yes ;; esac; done
  [ $ok = yes ] || fail "the agent writes $path, which the unit leaves read-only ($(echo $writable))"
done
[ -n "$logfile" ] && [ -n "$bundles" ] || fail "unit or configuration lacks the log file or the bundle paths"
# The token file first, then the operator's file, whose settings win.
[ "$envfiles" = "$tokenfile /etc/tolvane/config.env " ] ||
  fail "the unit reads the environment files $envfiles, not the token file and then /etc/tolvane/config.env"
# logrotate looks the su user up on this host, where tolvane may not exist.
sed 's/^\( *su \).*/\1root root/' "$R/etc/logrotate.d/tolvane" >"$tmp/logrotate"
if ! logrotate --debug --state "$tmp/lr.state" "$tmp/logrotate" >"$tmp/lr.log" 2>&1 ||
   grep -q '^error' "$tmp/lr.log"; then
  fail "logrotate rejects the snippet: $(cat "$tmp/lr.log")"
fi
grep -q "$logfile" "$R/etc/logrotate.d/tolvane" || fail "logrotate does not rotate $logfile"

# --- a second install keeps what the operator changed ---------------------
echo "# operator's change" >>"$R/etc/tolvane/tolvane.yaml"
echo "VOUCH_TOKEN=operators-token" >>"$R/etc/tolvane/config.env"
printf 'KEY\nCERT\n' >"$R/var/lib/tolvane/bundle.pem"
chmod 600 "$R/var/lib/tolvane/bundle.pem"
chown "$uid" "$R/var/lib/tolvane/bundle.pem"
chmod 770 "$R/var/lib/tolvane"    # an operator's choice, kept as well
echo "stale" >"$R/usr/bin/tolvane"
for f in etc/tolvane/tolvane.yaml etc/tolvane/config.env etc/logrotate.d/tolvane var/lib/tolvane/bundle.pem; do
  cp -p "$R/$f" "$tmp/before.$(basename "$f")"
done
"$repo/scripts/install" --root "$R" --binary "$binary" >"$tmp/second.log"
for f in etc/tolvane/tolvane.yaml etc/tolvane/config.env etc/logrotate.d/tolvane var/lib/tolvane/bundle.pem; do
  cmp -s "$R/$f" "$tmp/before.$(basename "$f")" || fail "the second install changed /$f"
done
[ "$(stat -c %a "$R/var/lib/tolvane/bundle.pem")" = 600 ] || fail "the bundle's mode changed"
[ "$(stat -c %a "$R/var/lib/tolvane")" = 770 ] || fail "the bundle directory's mode changed"
cmp -s "$R/etc/tolvane/tolvane.yaml.dist" "$repo/deploy/tolvane.yaml" || fail "no tolvane.yaml.dist beside the changed configuration"
cmp -s "$R/etc/tolvane/config.env.dist" "$repo/deploy/config.env" || fail "no config.env.dist beside the changed environment file"
[ ! -e "$R/etc/logrotate.d/tolvane.dist" ] || fail "a .dist file for an unchanged file"
grep -q "kept /etc/tolvane/tolvane.yaml" "$tmp/second.log" || fail "the second install does not say what it kept"
cmp -s "$R/usr/bin/tolvane" "$binary" || fail "the agent was not replaced"
[ "$(grep -c '^tolvane:' "$R/etc/passwd")" = 1 ] || fail "the user was created twice"

# --- errors --------------------------------------------------------------------
# arguments, exit status, text expected on standard error
while IFS='|' read -r args want text; do
  set +e
  out=$(eval "\"$repo/scripts/install\" $args" 2>&1 >/dev/null)
  rc=$?
  set -e
  if [ "$rc" != "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    fail "install $args: status $rc, \"$out\"; want $want, \"$text\""
  fi
done <<CASES
--root "$tmp/none" --binary "$binary"|1|no such root directory
--root "$R" --binary "$tmp/none"|1|no agent at $tmp/none
--root "$tmp"  --binary "$binary"|1|etc/passwd is missing
--bogus|2|unknown argument: --bogus
CASES

[ "$failures" -eq 0 ]
