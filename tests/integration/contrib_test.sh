#!/usr/bin/env bash
# Checks the deployable files under contrib/: contrib_test.sh SOURCE_DIR rules|config|unit
set -euo pipefail
src=$1
contrib=$src/contrib

need() {
  command -v "$1" >/dev/null || { echo "skipped: $1 is not installed"; exit 77; }
}

case $2 in
  rules)
    need promtool
    promtool check rules "$contrib/voltkeeper.rules.yml"
    promtool test rules "$contrib/voltkeeper.rules.test.yml"
    ;;
  config)
    need promtool
    promtool check config "$contrib/prometheus.yml"
    ;;
  unit)
    need systemd-analyze
    # verify wants the ExecStart program to exist; any executable stands in for the service.
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT
    sed 's|^ExecStart=/usr/local/bin/voltkeeper |ExecStart=/bin/true |' \
      "$contrib/voltkeeper.service" >"$dir/voltkeeper.service"
    grep -q '^ExecStart=/bin/true ' "$dir/voltkeeper.service"
    out=$(systemd-analyze verify "$dir/voltkeeper.service" 2>&1)
    if [[ -n $out ]]; then
      echo "$out"
      exit 1
    fi
    # The sandbox stays in systemd's "OK" band of exposure (below 1.5 of 10).
    systemd-analyze security --offline=true --threshold=15 "$dir/voltkeeper.service" | tail -n 1
    ;;
  *)
    echo "usage: $0 SOURCE_DIR rules|config|unit" >&2
    exit 2
    ;;
esac
