#!/usr/bin/env bash
# Times torvane and mellick as whole processes through hyperfine; the work is
# bench/process.py, whose --help lists the modes and settings. Debian's
# python3 is the one that python3-matplotlib serves, for the plot.
exec /usr/bin/python3 "$(dirname "$0")/process.py" "$@"
