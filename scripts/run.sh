#!/usr/bin/env bash
# Starts the demo content server and the application pointed at it.
set -euo pipefail
echo "The desktop window is not built yet: 'make run' only builds for now." >&2
