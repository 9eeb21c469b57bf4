#!/bin/sh
# Test stand-in for the self-hosted runner's run.sh.
#
# The just-in-time configuration in ACTIONS_RUNNER_INPUT_JITCONFIG is standard Base64 of either
# "#fake-runner", a line feed and a command script, or any other document (the fake GitHub API's
# JSON), whose "name" picks the script from the control folder: scripts/<runner name>, then
# scripts/<slot name> (the runner name without its last "-" part), then scripts/default; without
# any of them the runner connects and idles. The control folder is $FAKE_RUNNER_CONTROL, else the
# working directory.
#
# Commands are separated by ";" or line feeds; "%n" stands for the runner name, "%s" for the slot.
set -u
set -f

ctl=${FAKE_RUNNER_CONTROL:-$PWD}
cfg=${ACTIONS_RUNNER_INPUT_JITCONFIG-}
if [ -z "$cfg" ]; then
  echo "fake runner: ACTIONS_RUNNER_INPUT_JITCONFIG is empty" >&2
  exit 64
fi
if ! decoded=$(printf '%s' "$cfg" | base64 -d 2>/dev/null); then
  echo "fake runner: the JIT configuration is not Base64" >&2
  exit 65
fi

name=
case $decoded in
  '#fake-runner'*)
    script=$(printf '%s\n' "$decoded" | sed 1d)
    ;;
  *)
    name=$(printf '%s\n' "$decoded" | sed -n 's/.*"name":"\([^"]*\)".*/\1/p' | head -n 1)
    script="listen; idle"
    for key in "$name" "${name%-*}" default; do
      if [ -n "$key" ] && [ -f "$ctl/scripts/$key" ]; then
        script=$(cat "$ctl/scripts/$key")
        break
      fi
    done
    ;;
esac
slot=${name%-*}

stamp() { date -u '+%Y-%m-%d %H:%M:%SZ'; }

# put FILE VALUE: writes the control file in one step.
put() {
  printf '%s\n' "$2" >"$ctl/$1.tmp.$$" && mv -f "$ctl/$1.tmp.$$" "$ctl/$1"
}

run_cmd() {
  [ $# -gt 0 ] || return 0
  verb=$1
  shift
  case $verb in
    'listen') echo "$(stamp): Listening for Jobs" ;;
    'job') echo "$(stamp): Running job: $*" ;;
    'done') echo "$(stamp): Job $* completed with result: Succeeded" ;;
    'fail') echo "$(stamp): Job $* completed with result: Failed" ;;
    'say') printf '%s\n' "$*" ;;
    'err') printf '%s\n' "$*" >&2 ;;
    'sleep') sleep "$1" ;;
    'idle')
      # A trapped signal ends "wait" at once, where a foreground sleep would delay the trap.
      while :; do
        sleep 3600 &
        wait $!
      done
      ;;
    'await')
      while [ ! -e "$ctl/$1" ]; do sleep 0.05; done
      cue=$(cat "$ctl/$1")
      rm -f "$ctl/$1"
      run_script "$cue"
      ;;
    'touch') put "$1" "" ;;
    'pid') put "$1" "$$" ;;
    'exit') exit "${1:-0}" ;;
    'crash') kill -KILL $$ ;;
    'ignore-term') trap '' TERM ;;
    'on-term') trap "echo 'fake runner: got SIGTERM'; exit ${1:-0}" TERM ;;
    'child')
      sleep "$1" &
      [ $# -lt 2 ] || put "$2" "$!"
      ;;
    'escape')
      # The pid file is written from the new session, so the process has left the group once
      # the file exists.
      setsid sh -c 'printf "%s\n" $$ >"$0.tmp" && mv -f "$0.tmp" "$0" && exec sleep "$1"' \
        "$ctl/$2" "$1" &
      while [ ! -e "$ctl/$2" ]; do sleep 0.01; done
      ;;
    'env') env ;;
    'lines')
      i=1
      while [ "$i" -le "$1" ]; do
        echo "line $i"
        i=$((i + 1))
      done
      ;;
    'long')
      head -c "$1" /dev/zero | tr '\0' x
      echo
      ;;
    *)
      echo "fake runner: unknown command $verb" >&2
      exit 66
      ;;
  esac
}

run_script() {
  while IFS= read -r fake_line; do
    # Word splitting is wanted here; globbing is off.
    run_cmd $fake_line
  done <<EOF_SCRIPT
$(printf '%s\n' "$1" | sed -e "s|%n|$name|g" -e "s|%s|$slot|g" | tr ';' '\n')
EOF_SCRIPT
}

run_script "$script"
exit 0
