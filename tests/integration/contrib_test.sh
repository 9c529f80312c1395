#!/usr/bin/env bash
# Checks the deployable files under contrib/ and the man page:
#   contrib_test.sh SOURCE_DIR rules|config|unit|man
set -euo pipefail
src=$1
contrib=$src/contrib

need() {
  command -v "$1" >/dev/null || { echo "skipped: $1 is not installed"; exit 77; }
}

# The lines of a unit's [Service] section that are not its own settings, comments or blanks.
shared_service_lines() {
  sed -n '/^\[Service\]/,/^\[/p' "$1" | grep -Ev '^(#|$|\[|Environment=|EnvironmentFile=)'
}

case $2 in
  rules)
    need promtool
    promtool check rules "$contrib/voltkeeper.rules.yml"
    promtool test rules "$contrib/voltkeeper.rules.test.yml"
    ;;
  config)
    need promtool
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT
    # The example as shipped, and its file_sd alternative with the example targets file.
    cp "$contrib"/*.yml "$dir/"
    promtool check config "$dir/prometheus.yml"
    sed -e 's|^    static_configs:|    file_sd_configs:|' \
      -e "s|^      - targets: \['ups-host.example:8100'\]|      - files: ['$contrib/voltkeeper-targets.yml']|" \
      "$contrib/prometheus.yml" >"$dir/file-sd.yml"
    grep -q 'voltkeeper-targets.yml' "$dir/file-sd.yml"
    promtool check config "$dir/file-sd.yml"
    ;;
  unit)
    need systemd-analyze
    # verify wants the ExecStart program to exist; any executable stands in for the service.
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' EXIT
    for unit in voltkeeper.service voltkeeper@.service; do
      sed 's|^ExecStart=/usr/bin/voltkeeper |ExecStart=/bin/true |' \
        "$contrib/$unit" >"$dir/$unit"
      grep -q '^ExecStart=/bin/true ' "$dir/$unit"
    done
    # The man page named by Documentation= is not installed here.
    for unit in voltkeeper.service voltkeeper@ups1.service; do
      out=$(cd "$dir" && systemd-analyze verify --man=no "$dir/$unit" 2>&1)
      if [[ -n $out ]]; then
        echo "$out"
        exit 1
      fi
      # The sandbox stays in systemd's "OK" band of exposure (below 1.5 of 10).
      systemd-analyze security --offline=true --threshold=15 "$dir/$unit" | tail -n 1
    done
    # The template is the single unit but for its own settings lines.
    if ! diff <(shared_service_lines "$contrib/voltkeeper.service") \
      <(shared_service_lines "$contrib/voltkeeper@.service"); then
      echo "voltkeeper@.service's [Service] differs from voltkeeper.service's (above)"
      exit 1
    fi
    ;;
  man)
    need groff
    out=$(groff -ww -man -z "$src/doc/voltkeeper.8" 2>&1)
    if [[ -n $out ]]; then
      echo "$out"
      exit 1
    fi
    ;;
  *)
    echo "usage: $0 SOURCE_DIR rules|config|unit|man" >&2
    exit 2
    ;;
esac
