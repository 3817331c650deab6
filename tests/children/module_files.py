"""Prints the file each named module is imported from, one a line.

module_files.py MODULE...
"""

import importlib
import sys

for name in sys.argv[1:]:
    print(importlib.import_module(name).__file__)
