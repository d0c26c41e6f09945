"""The development tool behind ./dev: virtual environments, builds, the stages
of ./dev test run side by side, and the Debian root for the versions that the
host does not have. Standard library only; runs on CPython 3.10 and newer."""
