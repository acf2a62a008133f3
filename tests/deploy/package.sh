#!/usr/bin/env bash
# scripts/package on the test build of the agent: the package builds and is
# lintian clean (scripts/package fails otherwise), holds the shipped files
# themselves with the right modes, marks the configuration as conffiles,
# takes its library dependencies from dpkg-shlibdeps, and its maintainer
# scripts parse. Installing, upgrading and purging it in a Debian root is
# bench/package_cycle.sh (a debootstrap takes minutes).
# Usage: package.sh AGENT-BINARY
set -euo pipefail
binary=${1:?usage: package.sh AGENT-BINARY}
repo=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

version=$("$binary" -version)
if ! "$repo/scripts/package" --binary "$binary" --out "$tmp/out" --no-dbgsym >"$tmp/package.log" 2>&1; then
  cat "$tmp/package.log"
  echo "FAIL scripts/package"
  exit 1
fi
cat "$tmp/package.log"
deb=$(ls "$tmp"/out/tolvane_"$version"_*.deb)
dpkg-deb -x "$deb" "$tmp/tree"
dpkg-deb -e "$deb" "$tmp/control"

# path, mode: the package's files and where they come from in the repository
while read -r path mode source; do
  if [ ! -e "$tmp/tree$path" ]; then fail "$path is not in the package"; continue; fi
  got=$(stat -c %a "$tmp/tree$path")
  [ "$got" = "$mode" ] || fail "$path has mode $got in the package, want $mode"
  [ "$source" = - ] || cmp -s "$tmp/tree$path" "$repo/$source" || fail "$path is not $source"
done <<'FILES'
/usr/bin/tolvane 755 -
/lib/systemd/system/tolvane.service 644 deploy/tolvane.service
/etc/logrotate.d/tolvane 644 deploy/logrotate
/etc/tolvane/tolvane.yaml 644 deploy/tolvane.yaml
/etc/tolvane/config.env 644 deploy/config.env
/usr/share/doc/tolvane/operators.md 644 docs/operators.md
/usr/share/doc/tolvane/copyright 644 debian/copyright
/usr/share/man/man1/tolvane.1.gz 644 -
FILES
"$tmp/tree/usr/bin/tolvane" -version | grep -qx "$version" || fail "the packaged agent does not run"
# Nothing of the user's or the agent's: those are made by the postinst.
for p in /home /var/lib/tolvane /var/log/tolvane; do
  [ ! -e "$tmp/tree$p" ] || fail "the package ships $p"
done

conffiles=$(sort "$tmp/control/conffiles" | tr '\n' ' ')
[ "$conffiles" = "/etc/logrotate.d/tolvane /etc/tolvane/config.env /etc/tolvane/tolvane.yaml " ] ||
  fail "conffiles: $conffiles"

# The libraries the agent links, each as a dependency that dpkg-shlibdeps wrote.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for lib in libc6 libstdc++6 libssl3 libboost-url1.81.0 libyaml-cpp0.7 libprometheus-cpp-core1.0 zlib1g adduser; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done

for script in preinst postinst prerm postrm; do
  [ -f "$tmp/control/$script" ] || continue
  sh -n "$tmp/control/$script" || fail "$script does not parse"
done
# What systemd is asked, which a root without systemd cannot show: an
# install starts nothing, an upgrade restarts the service only when it runs,
# a remove stops it. (That an install does not enable it, the cycle checks.)
grep -q 'deb-systemd-invoke try-restart' "$tmp/control/postinst" || fail "an upgrade does not try-restart the service"
! grep -qE 'deb-systemd-invoke (start|restart) ' "$tmp/control/postinst" || fail "the postinst starts the service"
grep -q 'deb-systemd-invoke stop' "$tmp/control/prerm" || fail "a remove does not stop the service"
! grep -q 'deb-systemd-invoke stop' "$tmp/control/preinst" 2>/dev/null || fail "an upgrade stops the service before unpacking"

# Errors: arguments, exit status, text expected on standard error. An agent
# of another version than the project's is refused unless --version says so.
printf '#!/bin/sh\necho 0.0.1\n' >"$tmp/old-agent"
chmod +x "$tmp/old-agent"
while IFS='|' read -r args want text; do
  set +e
  out=$(eval "\"$repo/scripts/package\" $args" 2>&1 >/dev/null)
  rc=$?
  set -e
  if [ "$rc" != "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    fail "package $args: status $rc, \"$out\"; want $want, \"$text\""
  fi
done <<CASES
--binary "$tmp/none"|1|no agent at $tmp/none
--binary "$binary" --version 'not a version'|1|not a Debian version: not a version
--binary /bin/true --no-lintian --out "$tmp/bad"|1|prints no version for -version
--binary "$tmp/old-agent" --no-lintian --out "$tmp/bad"|1|is version 0.0.1, the project is $version
--bogus|2|unknown argument: --bogus
CASES

[ "$failures" -eq 0 ]
