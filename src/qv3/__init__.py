"""Reading microscopy image files: Qv3 containers and TIFF files."""
