"""Errors reported by Quenalric: error codes and the error types."""
