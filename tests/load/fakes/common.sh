# Sourced by the fake upsc scripts. $1, the UPS name the service passes, is a directory that
# the test made; each run counts itself in $1/runs, so a script can change from run to run.

state=$1
run=1
if [ -f "$state/runs" ]; then run=$(( $(cat "$state/runs") + 1 )); fi
echo "$run" > "$state/runs"

# The twelve variables with values that tell the run apart, in upsc's sorted order.
print_variables() {
  printf 'battery.charge: %s\n' "$1"
  printf 'battery.packs: 1\nbattery.voltage: 13.6\nbattery.voltage.nominal: 12\n'
  printf 'input.voltage: 230.4\ninput.voltage.nominal: 230\noutput.voltage: 230.1\n'
  printf 'output.voltage.nominal: 230\nups.load: 23\nups.power.nominal: 1000\n'
  printf 'ups.status: OL\nups.temperature: 30.5\n'
}

# Waits while the service that started this script lives, at most the given seconds, so that
# a script the test leaves behind ends by itself.
wait_for_parent() {
  local left=$(( $1 * 5 ))
  while [ "$left" -gt 0 ] && kill -0 "$PPID" 2>/dev/null; do
    sleep 0.2
    left=$(( left - 1 ))
  done
}
