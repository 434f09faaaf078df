"""Smooth a one-dimensional signal with _orvenna and find its stationary points."""
