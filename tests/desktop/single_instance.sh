#!/usr/bin/env bash
# Run inside an X server and a session bus: starts HALVERN, launches it a second time, and checks
# that the second launch exits promptly and leaves exactly one visible window.
set -euo pipefail
app="$1"
"$app" >/dev/null 2>&1 &
first=$!
for _ in $(seq 100); do
  xdotool search --onlyvisible --classname '^com\.halvern\.app$' >/dev/null 2>&1 && break
  sleep 0.2
done
before=$(xdotool search --onlyvisible --classname '^com\.halvern\.app$' | wc -l)
if ! timeout 15 "$app" >/dev/null 2>&1; then
  echo "second launch did not exit promptly"
  kill -KILL "$first"
  exit 1
fi
sleep 1
after=$(xdotool search --onlyvisible --classname '^com\.halvern\.app$' | wc -l)
kill -TERM "$first"
if ! wait "$first"; then
  echo "first instance did not end cleanly on SIGTERM"
  exit 1
fi
echo "visible windows: before $before, after the second launch $after"
[[ "$before" == 1 && "$after" == 1 ]]
