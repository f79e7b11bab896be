"""The print engine's own cost per job, without the engine's half-second pause per copy.

Usage: python3 bench/bench_engine.py BUILD_DIR
"""
import os
import subprocess
import sys

result = subprocess.run([os.path.join(sys.argv[1], "print_engine_overhead"), "20"], capture_output=True, text=True)
# The log lines of the jobs come first; the figure is the last line.
print(result.stderr.strip().splitlines()[-1])
sys.exit(result.returncode)
