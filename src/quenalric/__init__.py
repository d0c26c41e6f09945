"""Quenalric."""
