"""Prints the process id it runs as (1 inside a new PID namespace).

print_pid.py
"""

import os

print(os.getpid())
