"""The entry point of ./dev: runs the development tool of tools/devtool."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from devtool.cli import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
