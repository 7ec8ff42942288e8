"""Reads Qv3 container and TIFF microscopy files into NumPy arrays."""
