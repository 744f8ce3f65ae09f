#!/bin/bash
# Stand-in for a command that would change the machine, used inside the
# sandbox of run-in-sandbox.sh (bin/ holds one link per command name). Every
# call is appended to the call log as one line: the command name and its
# arguments, separated by single spaces. A control file named after the
# command in the control directory decides what happens next:
#   exit N [TEXT]  exit with code N, TEXT (if any) written to standard error first
#   signal SIG     die by signal SIG (e.g. KILL, TERM)
#   stub           exit 0
#   once ACTION    ACTION for this call only: the file is removed, later calls behave
#                  as without it
# Without a control file: ifup, ifdown, hwclock, reboot, halt, poweroff,
# shutdown and systemctl exit 0 (the real ones never run here); date runs the
# real date unless it would set the clock; cp and sed run the real command.
S="${OSTREL_SANDBOX_DIR:-}"
if [[ -z "$S" ]]; then
  read -r S </etc/ostrel-sandbox-dir || { echo "${0##*/}: not inside the sandbox" >&2; exit 126; }
fi
name="${0##*/}"

{
  printf '%s' "$name"
  for arg in "$@"; do printf ' %s' "$arg"; done
  printf '\n'
} >>"$S/calls.log"

run_real() {
  local dir
  if [[ -x "$S/real/$name" ]]; then
    exec "$S/real/$name" "$@"
  fi
  for dir in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
    if [[ -x "$dir/$name" && ! "$dir/$name" -ef "$0" && ! "$dir/$name" -ef "${BASH_SOURCE[0]}" ]]; then
      exec "$dir/$name" "$@"
    fi
  done
  echo "$name: no real command in the sandbox" >&2
  exit 127
}

if [[ -f "$S/ctl/$name" ]]; then
  read -r action value message <"$S/ctl/$name" || true
  if [[ "$action" == once ]]; then
    rm -f "$S/ctl/$name"
    read -r action value message <<<"$value $message"
  fi
  case "$action" in
    exit)
      [[ -z "$message" ]] || printf '%s\n' "$message" >&2
      exit "${value:-1}"
      ;;
    signal) kill -s "${value:-KILL}" $$; exit 1 ;;
    stub) exit 0 ;;
  esac
fi

case "$name" in
  date)
    for arg in "$@"; do
      case "$arg" in
        -s|-s*|--set|--set=*) exit 0 ;;
        +*|-*) ;;
        *) exit 0 ;;  # date MMDDhhmm[[CC]YY][.ss] sets the clock too
      esac
    done
    run_real "$@"
    ;;
  cp|sed) run_real "$@" ;;
  *) exit 0 ;;
esac
