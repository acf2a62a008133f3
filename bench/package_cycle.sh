#!/usr/bin/env bash
# The Debian package's life in a throw-away Debian 12 root (debootstrap from
# the mirror the host's apt uses): install, upgrade to a newer version with
# the operator's edits in place, remove, purge. Checks what each step leaves
# and prints how long each took. The host's own /etc, users, services and
# packages are not touched: everything happens below a temporary directory,
# in a mount namespace of its own, and nothing in the root can start a
# service (no systemd runs there, and a policy-rc.d denies every action).
#
# Usage: bench/package_cycle.sh [AGENT-BINARY]   (default: build/tolvane)
# Environment: MIRROR (default: the host's Debian mirror), KEEP=1 keeps the
# work directory for a look afterwards.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$repo/build/tolvane}
[ -x "$binary" ] || { echo "no agent at $binary: build it, or pass its path" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (debootstrap, chroot)" >&2; exit 1; }
for tool in debootstrap unshare chroot dpkg-buildpackage lintian; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps" >&2; exit 1; }
done
if [ -z "${MIRROR:-}" ]; then
  MIRROR=$(sed -n 's/^URIs: *\(http[^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
  MIRROR=${MIRROR:-http://deb.debian.org/debian}
fi

work=$(mktemp -d /tmp/tolvane-cycle.XXXXXX)
root="$work/root"
cleanup() {
  # Only the namespaces' own mounts were ever below the root, and they end
  # with them; refuse to delete through a mount that is still there.
  if findmnt -rn -o TARGET | grep -q "^$work/"; then
    echo "left $work in place: something is still mounted below it" >&2
  elif [ "${KEEP:-0}" = 1 ]; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
timings=()
step_start=0
begin() { echo "== $1"; step_start=$(date +%s%N); }
end() { timings+=("$1 $(awk -v a="$step_start" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')"); }

# The host as the cycle must leave it.
host_state() {
  sha256sum /etc/passwd /etc/group /etc/shadow 2>/dev/null
  dpkg-statoverride --list 2>/dev/null | sort
  dpkg-query -W -f='${Package} ${Status}\n' tolvane 2>/dev/null || true
  ls -ld /etc/tolvane /var/lib/tolvane /var/log/tolvane /home/tolvane 2>/dev/null || true
}
host_state >"$work/host.before"

# in_root CMD...: runs CMD in the root with /proc mounted in a private mount
# namespace, which ends with the command.
in_root() {
  unshare --mount --propagation private -- sh -c '
    mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' "$root" \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# apt in the root, unattended: an edited conffile is kept (as with
# unattended-upgrades), the shipped version lands beside it as .dpkg-dist.
apt_root() {
  in_root apt-get -y -q -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "$@"
}

# --- the two packages -----------------------------------------------------
# Both are built from copies of what the package is made of, so that edits
# in the checkout during the run cannot change what is compared.
version=$(sed -n 's/^project(tolvane VERSION \([0-9][0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
newer="$version+cycle1"
snapshot() {
  mkdir -p "$1/scripts" "$1/deploy" "$1/docs"
  cp -a "$repo/CMakeLists.txt" "$repo/debian" "$1/"
  cp -a "$repo/scripts/package" "$repo/scripts/install" "$1/scripts/"
  cp -a "$repo/deploy/tolvane.service" "$repo/deploy/logrotate" "$repo/deploy/tolvane.yaml" \
    "$repo/deploy/config.env" "$1/deploy/"
  cp -a "$repo/docs/operators.md" "$1/docs/"
}
src="$work/current"
snapshot "$src"
# The newer version ships a changed tolvane.yaml (which the operator will
# also have edited) and a changed logrotate snippet (which they will not).
tree="$work/newer"
cp -a "$src" "$tree"
echo "# shipped with $newer" >>"$tree/deploy/tolvane.yaml"
echo "# shipped with $newer" >>"$tree/deploy/logrotate"
begin "package $version (with lintian)"
"$src/scripts/package" --binary "$binary" --out "$work/debs" --no-dbgsym | tee "$work/package.log"
end "package_and_lintian"
begin "package $newer"
"$tree/scripts/package" --binary "$binary" --version "$newer" --out "$work/debs" --no-dbgsym --no-lintian
end "package_newer"
deb1=$(ls "$work"/debs/tolvane_"$version"_*.deb)
deb2=$(ls "$work"/debs/tolvane_"$newer"_*.deb)

# --- the root -----------------------------------------------------------------
begin "debootstrap bookworm from $MIRROR"
debootstrap --variant=minbase bookworm "$root" "$MIRROR" >"$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log"; exit 1; }
end "debootstrap"
# The same suites as the host (the agent's libraries may come from an update).
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
  : >"$root/etc/apt/sources.list"
fi
# Every service action a maintainer script asks for is refused, and noted.
cat >"$root/usr/sbin/policy-rc.d" <<'EOF'
#!/bin/sh
echo "$*" >>/var/log/policy-rc.d.log
exit 101
EOF
chmod 755 "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/debs"
cp "$deb1" "$deb2" "$root/debs/"
in_root apt-get update -qq

# expect PATH MODE OWNER GROUP: a path in the root and its mode and owners.
expect() {
  local got
  if ! got=$(in_root stat -c '%a %U %G' "$1" 2>/dev/null); then fail "$1 is missing"; return; fi
  [ "$got" = "$2 $3 $4" ] || fail "$1 is $got, want $2 $3 $4"
}
gone() { for p in "$@"; do [ ! -e "$root$p" ] && [ ! -L "$root$p" ] || fail "$p is still there"; done; }
same() { cmp -s "$root$1" "$2" || fail "$1 differs from $2"; }
status() { in_root dpkg-query -W -f='${Version} ${db:Status-Abbrev}' tolvane 2>/dev/null | sed 's/ *$//' || true; }
wants=/etc/systemd/system/multi-user.target.wants/tolvane.service

# --- install ----------------------------------------------------------------------
begin "install $version (and the agent's libraries)"
apt_root install --no-install-recommends "/debs/$(basename "$deb1")" >"$work/install.log" 2>&1 ||
  { tail -30 "$work/install.log"; exit 1; }
end "install"
[ "$(status)" = "$version ii" ] || fail "after install: $(status)"
in_root tolvane -version | grep -qx "$version" || fail "the installed agent does not run in the root"
entry=$(in_root getent passwd tolvane || true)
IFS=: read -r _ _ uid _ _ home shell <<<"$entry"
[ -n "$entry" ] && [ "$uid" -lt 1000 ] || fail "no system user tolvane: '$entry'"
[ "$home" = /home/tolvane ] && [ "$shell" = /usr/sbin/nologin ] || fail "the user is '$entry'"
while read -r path mode owner group; do expect "$path" "$mode" "$owner" "$group"; done <<'FILES'
/usr/bin/tolvane 755 root root
/lib/systemd/system/tolvane.service 644 root root
/etc/logrotate.d/tolvane 644 root root
/etc/tolvane 750 root tolvane
/etc/tolvane/tolvane.yaml 640 root tolvane
/etc/tolvane/config.env 600 root root
/home/tolvane 700 tolvane tolvane
/var/lib/tolvane 700 tolvane tolvane
/var/log/tolvane 750 tolvane tolvane
/usr/share/doc/tolvane/operators.md 644 root root
FILES
same /lib/systemd/system/tolvane.service "$src/deploy/tolvane.service"
same /etc/logrotate.d/tolvane "$src/deploy/logrotate"
same /etc/tolvane/tolvane.yaml "$src/deploy/tolvane.yaml"
same /etc/tolvane/config.env "$src/deploy/config.env"
same /usr/share/doc/tolvane/operators.md "$src/docs/operators.md"
conffiles=$(in_root dpkg-query -W -f='${Conffiles}\n' tolvane | awk 'NF { print $1 }' | sort | tr '\n' ' ')
[ "$conffiles" = "/etc/logrotate.d/tolvane /etc/tolvane/config.env /etc/tolvane/tolvane.yaml " ] ||
  fail "conffiles: $conffiles"
[ ! -e "$root$wants" ] || fail "the install enabled the service"

# --- the operator's edits, the agent's files -------------------------------------------
echo "# the operator's line" >>"$root/etc/tolvane/tolvane.yaml"
echo "VOUCH_TOKEN=b3BlcmF0b3I=:id:key" >>"$root/etc/tolvane/config.env"
in_root sh -c 'umask 077
  printf "KEY\nCERT\n" >/var/lib/tolvane/bundle.pem
  printf "\nVOUCH_TOKEN=saved:by:agent\n" >/home/tolvane/config.env
  echo "a log line" >/var/log/tolvane/tolvane.log
  chown tolvane:tolvane /var/lib/tolvane/bundle.pem /home/tolvane/config.env /var/log/tolvane/tolvane.log'
# what "systemctl enable tolvane" leaves
mkdir -p "$(dirname "$root$wants")"
ln -s /lib/systemd/system/tolvane.service "$root$wants"
for f in /etc/tolvane/tolvane.yaml /etc/tolvane/config.env /var/lib/tolvane/bundle.pem \
         /home/tolvane/config.env /var/log/tolvane/tolvane.log; do
  cp -p "$root$f" "$work/edited.$(echo "$f" | tr / _)"
done

# --- upgrade --------------------------------------------------------------------
begin "upgrade to $newer"
apt_root install "/debs/$(basename "$deb2")" >"$work/upgrade.log" 2>&1 ||
  { tail -30 "$work/upgrade.log"; exit 1; }
end "upgrade"
[ "$(status)" = "$newer ii" ] || fail "after upgrade: $(status)"
for f in /etc/tolvane/tolvane.yaml /etc/tolvane/config.env /var/lib/tolvane/bundle.pem \
         /home/tolvane/config.env /var/log/tolvane/tolvane.log; do
  same "$f" "$work/edited.$(echo "$f" | tr / _)"
done
same /etc/tolvane/tolvane.yaml.dpkg-dist "$tree/deploy/tolvane.yaml"
gone /etc/tolvane/config.env.dpkg-dist /etc/logrotate.d/tolvane.dpkg-dist
same /etc/logrotate.d/tolvane "$tree/deploy/logrotate"
expect /etc/tolvane/tolvane.yaml 640 root tolvane
expect /etc/tolvane/config.env 600 root root
expect /var/lib/tolvane/bundle.pem 600 tolvane tolvane
[ -L "$root$wants" ] || fail "the upgrade disabled the service"
[ "$(grep -c '^tolvane:' "$root/etc/passwd")" = 1 ] || fail "the upgrade added a second user"

# --- remove ------------------------------------------------------------------------
begin "remove"
apt_root remove tolvane >"$work/remove.log" 2>&1 || { tail -30 "$work/remove.log"; exit 1; }
end "remove"
[ "$(status)" = "$newer rc" ] || fail "after remove: $(status)"
gone /usr/bin/tolvane /lib/systemd/system/tolvane.service /usr/share/doc/tolvane/operators.md
for f in /etc/tolvane/tolvane.yaml /etc/tolvane/config.env /var/lib/tolvane/bundle.pem \
         /home/tolvane/config.env /var/log/tolvane/tolvane.log; do
  same "$f" "$work/edited.$(echo "$f" | tr / _)"
done
[ -e "$root/etc/logrotate.d/tolvane" ] || fail "the remove deleted the logrotate conffile"

# --- purge ------------------------------------------------------------------------------
begin "purge"
in_root dpkg --purge tolvane >"$work/purge.log" 2>&1 || { tail -30 "$work/purge.log"; exit 1; }
end "purge"
[ -z "$(status)" ] || [ "$(status)" = "$newer pn" ] || fail "after purge: $(status)"
gone /etc/tolvane /etc/logrotate.d/tolvane /var/lib/tolvane /var/log/tolvane /home/tolvane "$wants"
overrides=$(in_root dpkg-statoverride --list | grep tolvane || true)
[ -z "$overrides" ] || fail "statoverrides left after purge: $overrides"
in_root getent passwd tolvane >/dev/null || fail "the purge removed the user (it is kept on purpose)"

# --- from scripts/install to the package ------------------------------------------------------
# A host set up from a checkout moves to the package: the operator's files
# stay, the package takes the others over, and a purge then cleans up.
begin "scripts/install, then the package over it"
"$src/scripts/install" --root "$root" --binary "$binary" >"$work/script-install.log"
echo "# the operator's line" >>"$root/etc/tolvane/tolvane.yaml"
cp -p "$root/etc/tolvane/tolvane.yaml" "$work/script-edited.yaml"
apt_root install "/debs/$(basename "$deb1")" >"$work/install2.log" 2>&1 ||
  { tail -30 "$work/install2.log"; exit 1; }
end "install_over_script"
[ "$(status)" = "$version ii" ] || fail "install over scripts/install: $(status)"
same /etc/tolvane/tolvane.yaml "$work/script-edited.yaml"
same /etc/tolvane/tolvane.yaml.dpkg-dist "$src/deploy/tolvane.yaml"
gone /etc/tolvane/config.env.dpkg-dist
expect /etc/tolvane/tolvane.yaml 640 root tolvane
expect /etc/tolvane/config.env 600 root root
in_root dpkg --purge tolvane >"$work/purge2.log" 2>&1 || { tail -30 "$work/purge2.log"; exit 1; }
gone /etc/tolvane /usr/lib/systemd/system/tolvane.service /usr/bin/tolvane /var/lib/tolvane /home/tolvane

# --- what was asked of services, and the host ----------------------------------------------
if [ -s "$root/var/log/policy-rc.d.log" ]; then
  echo "service actions refused in the root: $(tr '\n' ';' <"$root/var/log/policy-rc.d.log")"
fi
host_state >"$work/host.after"
diff "$work/host.before" "$work/host.after" || fail "the host changed"

echo
echo "timings (s):"
for t in "${timings[@]}"; do printf '  %-20s %6s\n' $t; done
size=$(stat -c %s "$deb1")
echo "package: $(basename "$deb1"), $((size / 1024)) KiB; Depends: $(dpkg-deb -f "$deb1" Depends)"
if [ "$failures" -eq 0 ]; then echo "package cycle: PASS"; else echo "package cycle: $failures failures"; fi
[ "$failures" -eq 0 ]
