"""Fifty queued one-page jobs through the private CUPS server: jobs per minute against the count-off's floor.

Usage: python3 bench/bench_spooler.py BUILD_DIR   (starts and stops its own private CUPS server)
"""
import os
import subprocess
import sys
import tempfile

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
state = tempfile.mkdtemp(prefix="tintora-bench-cups-")
port = os.environ.get("TINTORA_BENCH_CUPS_PORT", "6399")
socket_path = subprocess.run([os.path.join(root, "scripts", "cups-test-server"), "start", state, port],
                             capture_output=True, text=True, check=True).stdout.strip()
try:
    result = subprocess.run([os.path.join(sys.argv[1], "print_spooler_throughput"), "50",
                             os.path.join(root, "resources", "database", "migrations")],
                            capture_output=True, text=True, env=dict(os.environ, CUPS_SERVER=socket_path))
    print(result.stderr.strip().splitlines()[-1])
finally:
    subprocess.run([os.path.join(root, "scripts", "cups-test-server"), "stop", state], capture_output=True)
sys.exit(result.returncode)
