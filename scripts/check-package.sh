#!/usr/bin/env bash
# Builds the Debian package and tries it where nothing was installed by hand: a clean Debian 12
# root made with `debootstrap --variant=minbase`, once with the package's recommended packages and
# once without. In each, as an ordinary user: --version, invoke list_providers, an HTTPS fetch
# through the app (certificates), the display face, the modes of a fresh data folder, and the
# window's self-test under Xvfb with a screenshot; then apt removes and purges the package and the
# user's data must be as it was.
#
# Not part of the test command: it downloads some hundreds of Debian packages. Needs root (for
# debootstrap and chroot) and a Debian mirror.
#
# usage: scripts/check-package.sh
#   BUILD_DIR  the build folder to package (default build-release; configured and built here)
#   WORK_DIR   where the roots, packages and screenshots go (default /var/tmp/halvern-check-package);
#              downloaded .debs stay in WORK_DIR/cache, so a second run downloads little
#   MIRROR     the Debian mirror (default http://deb.debian.org/debian)
#   KEEP_ROOTS=1 keeps the roots afterwards, for a look inside
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${BUILD_DIR:-$src/build-release}")"
work="$(realpath -m "${WORK_DIR:-/var/tmp/halvern-check-package}")"
mirror="${MIRROR:-http://deb.debian.org/debian}"
suite=bookworm
user=tester

if [[ "$(id -u)" != 0 ]]; then
  exec sudo BUILD_DIR="$build" WORK_DIR="$work" MIRROR="$mirror" KEEP_ROOTS="${KEEP_ROOTS:-}" "$0" "$@"
fi

failures=0
checks=0
summary=()
check() {  # check NAME COMMAND...
  local name="$1"; shift
  checks=$((checks + 1))
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; failures=$((failures + 1)); fi
}
expect_output() {  # expect_output NAME PATTERN TEXT: TEXT holds PATTERN, else its end is shown
  local name="$1" pattern="$2" text="$3"
  checks=$((checks + 1))
  if grep -q -- "$pattern" <<<"$text"; then
    echo "ok: $name"
  else
    echo "FAILED: $name"
    tail -n 8 <<<"$text" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}
note() { summary+=("$*"); echo "$*"; }

# What the script itself runs: debootstrap for the roots, and what cpack and lintian need.
needed=()
for tool in debootstrap:debootstrap dpkg-shlibdeps:dpkg-dev file:file lintian:lintian; do
  command -v "${tool%%:*}" >/dev/null || needed+=("${tool#*:}")
done
if ((${#needed[@]})); then
  echo "Installing: ${needed[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${needed[@]}" >/dev/null
fi
"$src/scripts/install-deps.sh" app

echo "== building the package in $build"
mkdir -p "$work/cache/archives/partial" "$work/cache/debootstrap" "$work/out"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVERN_TESTS=OFF >/dev/null
cmake --build "$build" >"$work/out/build.log" 2>&1 || { tail -30 "$work/out/build.log"; exit 1; }
rm -rf "$work/package"
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb="$(ls "$work"/package/halvern_*.deb)"
ddeb="$(ls "$work"/package/halvern-dbgsym_*.ddeb)"
note "package: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB), $(basename "$ddeb") ($(du -k "$ddeb" | cut -f1) KiB)"
note "Depends: $(dpkg-deb -f "$deb" Depends)"
note "Recommends: $(dpkg-deb -f "$deb" Recommends)"
lint="$(lintian --fail-on error,warning "$deb" "$ddeb" 2>&1 | grep -v "^running with root privileges" || true)"
if [[ -n "$lint" ]]; then printf '%s\n' "$lint"; fi
check "lintian finds nothing" test -z "$lint"

# Mounts of a root, made by mount_root and undone by unmount_root; a root is removed only when
# nothing is mounted below it any more.
mounted_roots=()
mount_root() {
  local root="$1"
  mount -t proc proc "$root/proc"
  # A device folder of its own, so nothing of the host's /dev is reachable from the root.
  mount -t tmpfs -o mode=0755,nosuid devices "$root/dev"
  local node
  for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$node"
    mknod -m 0666 "$root/dev/$name" c "$major" "$minor"
  done
  mkdir -p "$root/dev/shm" "$root/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  mounted_roots+=("$root")
}
unmount_root() {
  local root="$1" target
  for target in dev/pts dev/shm dev proc; do
    if mountpoint -q "$root/$target"; then umount "$root/$target" || umount -l "$root/$target"; fi
  done
}
remove_root() {
  local root="$1"
  unmount_root "$root"
  if findmnt -rn -o TARGET | grep -q "^$root/"; then
    echo "still mounted below $root; left in place" >&2
    return 1
  fi
  rm -rf --one-file-system "$root"
}
cleanup() {
  local root
  for root in "${mounted_roots[@]}"; do
    if [[ -n "${KEEP_ROOTS:-}" ]]; then unmount_root "$root"; else remove_root "$root" || true; fi
  done
}
trap cleanup EXIT

in_root() {  # in_root ROOT COMMAND... as root inside
  local root="$1"; shift
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
as_user() {  # as_user ROOT COMMAND... as the ordinary user, with a login's usual environment
  local root="$1"; shift
  chroot --userspec=1000:1000 --groups=1000 "$root" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="/home/$user" \
    USER="$user" LOGNAME="$user" LANG=C.UTF-8 XDG_RUNTIME_DIR="/run/user/1000" "$@"
}
count_packages() { in_root "$1" dpkg-query -W -f '${db:Status-Abbrev}\n' | grep -c '^ii'; }

echo "== making a clean $suite root (debootstrap --variant=minbase)"
base="$work/base"
remove_root "$base" 2>/dev/null || true
debootstrap --variant=minbase --cache-dir="$work/cache/debootstrap" "$suite" "$base" "$mirror" >"$work/out/debootstrap.log" 2>&1 ||
  { tail -20 "$work/out/debootstrap.log"; exit 1; }
# A Debian 12 system as installed: the point releases and security updates too.
security_mirror="${mirror%/debian}/debian-security"
cat >"$base/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb $security_mirror $suite-security main
EOF
# Packages installed into a root start no services.
printf '#!/bin/sh\nexit 101\n' >"$base/usr/sbin/policy-rc.d"
chmod 0755 "$base/usr/sbin/policy-rc.d"
in_root "$base" useradd --create-home --uid 1000 --user-group --shell /bin/bash "$user"
in_root "$base" apt-get update -qq >/dev/null
in_root "$base" apt-get upgrade -y -qq >"$work/out/upgrade.log" 2>&1 || { tail -20 "$work/out/upgrade.log"; exit 1; }
mkdir -p "$base/run/user/1000"
chown 1000:1000 "$base/run/user/1000"
chmod 0700 "$base/run/user/1000"
base_count="$(count_packages "$base")"
note "clean root: $base_count packages"

try_root() {  # try_root MODE (with-recommends | no-recommends)
  local mode="$1" root="$work/root-$1"
  echo "== $mode"
  remove_root "$root" 2>/dev/null || true
  cp -a "$base" "$root"
  mount_root "$root"
  cp "$work"/cache/archives/*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
  cp "$deb" "$root/tmp/"
  in_root "$root" apt-get update -qq >/dev/null
  local flags=(-y -q)
  [[ "$mode" == no-recommends ]] && flags+=(--no-install-recommends)
  if ! in_root "$root" apt-get install "${flags[@]}" "/tmp/$(basename "$deb")" >"$work/out/install-$mode.log" 2>&1; then
    tail -20 "$work/out/install-$mode.log"
    check "$mode: apt installs the package" false
    return
  fi
  check "$mode: apt installs the package" true
  local count added
  count="$(count_packages "$root")"
  added=$((count - base_count))
  note "$mode: apt added $added packages to the clean root's $base_count (halvern among them), $count in all"
  cp "$root"/var/cache/apt/archives/*.deb "$work/cache/archives/" 2>/dev/null || true

  for f in /usr/bin/halvern /usr/share/applications/com.halvern.app.desktop \
           /usr/share/metainfo/com.halvern.app.metainfo.xml /usr/share/icons/hicolor/256x256/apps/com.halvern.app.png \
           /usr/share/icons/hicolor/scalable/apps/com.halvern.app.svg /usr/share/man/man1/halvern.1.gz \
           /usr/share/doc/halvern/copyright /usr/share/doc/halvern/changelog.gz; do
    check "$mode: $f is installed" test -s "$root$f"
  done
  check "$mode: the system's certificates are there" test -s "$root/etc/ssl/certs/ca-certificates.crt"
  check "$mode: bubblewrap is there" test -x "$root/usr/bin/bwrap"

  # A network that inspects TLS has its own authority in this machine's local store; the root
  # trusts it too, as that network's computers do. It only reaches the app through the store that
  # ca-certificates keeps, so the fetch below still fails without that package.
  if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null && [[ -x "$root/usr/sbin/update-ca-certificates" ]]; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    in_root "$root" update-ca-certificates >/dev/null 2>&1
  fi

  local out
  out="$(as_user "$root" halvern --version 2>&1)" || true
  expect_output "$mode: halvern --version as $user" "^Halvern $(dpkg-deb -f "$deb" Version)\$" "$out"
  out="$(as_user "$root" halvern invoke list_providers '{}' 2>&1)" || true
  expect_output "$mode: invoke list_providers lists the providers" '"id":"local"' "$out"
  out="$(as_user "$root" timeout 60 halvern invoke run_tool \
           '{"name":"web_fetch","arguments":{"url":"https://deb.debian.org/debian/"}}' 2>&1)" || true
  expect_output "$mode: an HTTPS fetch through the app succeeds (certificate checked)" '"ok":true' "$out"
  # fontconfig resolves the page's display face to the packaged font, not a stand-in.
  out="$(as_user "$root" sh -c 'if command -v fc-match >/dev/null; then fc-match -f "%{file}" "EB Garamond";
                                 else ls /usr/share/fonts/opentype/ebgaramond/EBGaramond12-Regular.otf; fi' 2>&1)" || true
  expect_output "$mode: the display face EB Garamond is found" "EBGaramond" "$out"

  # The user's data: a conversation and the settings, private from the first write.
  local data="$root/home/$user/.local/share/Halvern"
  as_user "$root" halvern invoke save_conversation '{"conversation":{"id":"kept","title":"Kept","provider":"local",
    "model":"tirro-code-1.7b","updated_at":"2026-01-01T00:00:00.000Z","messages":[{"role":"user","content":"hello",
    "created_at":"2026-01-01T00:00:00.000Z"}]}}' >/dev/null
  as_user "$root" halvern invoke set_settings \
    "{\"settings\":$(as_user "$root" halvern invoke get_settings '{}')}" >/dev/null
  as_user "$root" halvern invoke add_grant '{"tool":"web_fetch","kind":"deny","pattern":{"host":"example.org"}}' \
    >/dev/null
  check "$mode: the data folder is 0700" test "$(stat -c %a "$data")" = 700
  check "$mode: conversations/ is 0700" test "$(stat -c %a "$data/conversations")" = 700
  check "$mode: a conversation file is 0600" test "$(stat -c %a "$data/conversations/kept.json")" = 600
  check "$mode: settings.json is 0600" test "$(stat -c %a "$data/settings.json")" = 600
  check "$mode: grants.json is 0600" test "$(stat -c %a "$data/grants.json")" = 600

  # The window, under a virtual display, as the user; its picture is kept.
  if in_root "$root" apt-get install -y -q --no-install-recommends xvfb xauth >"$work/out/xvfb-$mode.log" 2>&1; then
    out="$(as_user "$root" timeout 120 xvfb-run -a -s "-screen 0 1280x900x24" \
             halvern --self-test --screenshot "/home/$user/window.png" 2>&1)" || true
    expect_output "$mode: the window's self-test passes" "self-test passed" "$out"
    if [[ -s "$root/home/$user/window.png" ]]; then
      cp "$root/home/$user/window.png" "$work/out/window-$mode.png"
      note "$mode: screenshot $work/out/window-$mode.png"
    fi
    check "$mode: the self-test left a screenshot" test -s "$work/out/window-$mode.png"
  else
    tail -5 "$work/out/xvfb-$mode.log"
    check "$mode: Xvfb installs for the self-test" false
  fi

  # Removing, then purging, the package leaves the user's data as it was.
  local before
  before="$(cd "$data" && find . -printf '%m %p\n' | sort && find . -type f -exec sha256sum {} + | sort)"
  in_root "$root" apt-get remove -y -q halvern >"$work/out/remove-$mode.log" 2>&1
  check "$mode: apt remove takes the program away" test ! -e "$root/usr/bin/halvern"
  check "$mode: the user's data stays after remove" \
    test "$(cd "$data" && find . -printf '%m %p\n' | sort && find . -type f -exec sha256sum {} + | sort)" = "$before"
  # The package has no configuration files, so remove leaves nothing for a purge; purged all the same.
  in_root "$root" dpkg --purge halvern >>"$work/out/remove-$mode.log" 2>&1
  check "$mode: dpkg knows nothing of the package after purge" \
    test -z "$(in_root "$root" dpkg-query -W -f '${db:Status-Abbrev}' halvern 2>/dev/null | grep -v '^un')"
  check "$mode: the user's data stays after purge" \
    test "$(cd "$data" && find . -printf '%m %p\n' | sort && find . -type f -exec sha256sum {} + | sort)" = "$before"
  unmount_root "$root"
  if [[ -z "${KEEP_ROOTS:-}" ]]; then remove_root "$root"; fi
}

try_root no-recommends
try_root with-recommends
if [[ -z "${KEEP_ROOTS:-}" ]]; then remove_root "$base"; fi

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
echo "$checks checks, $failures failed"
[[ $failures == 0 ]]
