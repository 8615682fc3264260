# Sourced by the shell tests, scripts/run.sh and the desktop bench: what each of them
# sets up first.

# ml_own_session_bus "$0" "$@": runs the script again under a session bus of its own,
# since the application is one per session: a shared bus would hand this run's window
# to another run's, or to a copy on the developer's desktop. Without dbus-run-session
# the script goes on with no session bus at all.
ml_own_session_bus() {
  [ -z "${ML_OWN_SESSION_BUS:-}" ] || return 0
  if command -v dbus-run-session >/dev/null; then
    ML_OWN_SESSION_BUS=1 exec dbus-run-session -- "$@"
  fi
  unset DBUS_SESSION_BUS_ADDRESS
}

# ml_work: a fresh temporary folder in $work and an empty list $pids of the processes
# started in it. At exit every process in $pids is stopped and waited for, and the
# folder removed, unless ML_KEEP_WORK is set, which keeps it and says where.
ml_work() {
  work="$(mktemp -d)"
  pids=()
  trap ml_end_work EXIT
}

ml_end_work() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${ML_KEEP_WORK:-}" ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
