#!/usr/bin/env bash
# The app as a desktop citizen: launcher entry and metadata validate, an install into a prefix runs
# from there, a second launch hands over to the first and leaves one window, and the Debian package
# takes its dependencies from the linked libraries.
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
         share/icons/hicolor/scalable/apps/com.halvern.app.svg share/icons/hicolor/256x256/apps/com.halvern.app.png; do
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

# The package's dependencies come from dpkg-shlibdeps.
(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb="$(ls "$work"/package/*.deb)"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
check "package depends on WebKitGTK" grep -q "libwebkit2gtk-4.1-0" <<<"$depends"
check "package depends on libsecret" grep -q "libsecret-1-0" <<<"$depends"
check "package depends on bubblewrap" grep -q "bubblewrap" <<<"$depends"
check "package installs the binary" grep -q "./usr/bin/halvern" <<<"$(dpkg-deb -c "$deb")"

echo "$failures failed"
[[ $failures == 0 ]]
