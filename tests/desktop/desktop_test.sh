#!/usr/bin/env bash
# The app as a desktop citizen: launcher entry and metadata validate, an install into a prefix runs
# from there, a second launch hands over to the first and leaves one window, and the Debian package
# takes its dependencies from the linked libraries, names the ones no library shows, and passes
# lintian with its binary stripped and the symbols in a -dbgsym package.
# usage: desktop_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/data"
mkdir -p "$HOME"
failures=0
check() {  # check NAME COMMAND...
  local name="$1"; shift
  if "$@"; then echo "ok: $name"; else echo "FAILED: $name"; failures=$((failures + 1)); fi
}

check "desktop entry validates" desktop-file-validate "$src/packaging/com.halvern.app.desktop"
check "metainfo validates" appstreamcli validate --no-net "$src/packaging/com.halvern.app.metainfo.xml"

cmake --install "$build" --prefix "$work/prefix" >/dev/null
check "version" test "$("$work/prefix/bin/halvern" --version)" = "Halvern 0.1.1"
for f in share/applications/com.halvern.app.desktop share/metainfo/com.halvern.app.metainfo.xml \
         share/icons/hicolor/scalable/apps/com.halvern.app.svg share/icons/hicolor/256x256/apps/com.halvern.app.png \
         share/man/man1/halvern.1.gz share/doc/halvern/copyright share/doc/halvern/changelog.gz; do
  check "installed $f" test -s "$work/prefix/$f"
done
check "installed binary passes its self-test" \
  xvfb-run -a "$work/prefix/bin/halvern" --self-test

# One instance: the second launch activates the first and exits at once.
if [[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  check "second launch leaves one window" xvfb-run -a "$(dirname "$0")/single_instance.sh" "$work/prefix/bin/halvern"
else
  echo "skipped: single instance (no session bus)"
fi

# The package's library dependencies come from dpkg-shlibdeps; the others are named.
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb="$(ls "$work"/package/halvern_*.deb)"
ddeb="$(ls "$work"/package/halvern-dbgsym_*.ddeb)"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for package in libwebkit2gtk-4.1-0 libsecret-1-0 bubblewrap ca-certificates fonts-ebgaramond; do
  check "package depends on $package" grep -qE "(^|, )$package( |,|$)" <<<"$depends"
done
check "package section is utils" test "$(dpkg-deb -f "$deb" Section)" = utils
check "package describes the app" grep -q "project folder" <<<"$(dpkg-deb -f "$deb" Description)"
contents="$(dpkg-deb -c "$deb")"
for f in usr/bin/halvern usr/share/man/man1/halvern.1.gz usr/share/doc/halvern/copyright \
         usr/share/doc/halvern/changelog.gz; do
  check "package installs $f" grep -q "\./$f\$" <<<"$contents"
done

# The binary is stripped and its symbols are in the dbgsym package under its build id.
dpkg-deb -x "$deb" "$work/unpacked"
dpkg-deb -x "$ddeb" "$work/unpacked-dbgsym"
check "packaged binary is stripped" grep -q ", stripped" <<<"$(file "$work/unpacked/usr/bin/halvern")"
build_id="$(readelf -n "$work/unpacked/usr/bin/halvern" | sed -n 's/.*Build ID: //p')"
check "dbgsym package holds the binary's symbols" \
  test -s "$work/unpacked-dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
check "dbgsym package depends on this version" \
  test "$(dpkg-deb -f "$ddeb" Depends)" = "halvern (= $(dpkg-deb -f "$deb" Version))"
check "changelog names this version" \
  grep -q "^halvern ($(dpkg-deb -f "$deb" Version)) " <<<"$(zcat "$work/unpacked/usr/share/doc/halvern/changelog.gz")"
check "manual page renders without warnings" \
  test -z "$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
               "$work/unpacked/usr/share/man/man1/halvern.1.gz" 2>&1 >/dev/null)"

# lintian shows errors and warnings by default; an accepted tag would need an override shipped in
# the package, so any line printed here is a fault.
lint_status=0
lint="$(lintian --fail-on error,warning "$deb" "$ddeb" 2>&1)" || lint_status=$?
lint="$(grep -v "^running with root privileges" <<<"$lint" || true)"
if [[ -n "$lint" ]]; then printf '%s\n' "$lint"; fi
check "lintian finds nothing" test "$lint_status" = 0 -a -z "$lint"

echo "$failures failed"
[[ $failures == 0 ]]
