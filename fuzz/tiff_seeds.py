"""TIFF seeds written by other programs than ours, for the tiff and capi
harnesses: tifffile with imagecodecs, and libtiff's tiffcp for what tifffile
does not write (CCITT fax, old-style layouts). Small images, a few KB each,
in the layouts and codecs that files from instruments and analysis tools
use.

    python3 fuzz/tiff_seeds.py FOLDER...   (each FOLDER receives every seed)
"""

import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import tifffile


def images():
    y, x = np.indices((40, 48))
    grey8 = (x * 3 + y * 5).astype(np.uint8)
    grey16 = (x * 700 + y * 300).astype(np.uint16)
    rgb8 = np.stack([grey8, grey8[::-1], 255 - grey8], axis=-1)
    return grey8, grey16, rgb8


def tifffile_seeds(folder):
    grey8, grey16, rgb8 = images()
    stack = np.stack([grey16, grey16 // 2, grey16 // 3])
    seeds = {
        'jpeg-ycbcr-tiles.tif': (rgb8, dict(photometric='rgb', compression='jpeg', tile=(16, 16))),
        'jpeg-ycbcr-strips.tif': (rgb8, dict(photometric='rgb', compression='jpeg', rowsperstrip=16)),
        'jpeg-grey.tif': (grey8, dict(compression='jpeg')),
        'bigtiff-deflate-tiles.tif': (grey16, dict(bigtiff=True, compression='zlib', tile=(16, 16))),
        'bigtiff-stack.tif': (stack, dict(bigtiff=True, compression='zlib')),
        'lzw-predictor.tif': (grey16, dict(compression='lzw', predictor=True)),
        'lzw-rgb-separate.tif': (np.moveaxis(rgb8, 2, 0),
                                 dict(photometric='rgb', planarconfig='separate', compression='lzw')),
        'deflate-float-predictor.tif': (grey16.astype(np.float32) / 7,
                                        dict(compression='zlib', predictor=True)),
        'zstd-tiles.tif': (grey16, dict(compression='zstd', tile=(16, 16))),
        'lzma.tif': (grey8, dict(compression='lzma')),
        'packbits-rgb.tif': (rgb8, dict(photometric='rgb', compression='packbits')),
        'webp-rgb.tif': (rgb8, dict(photometric='rgb', compression='webp')),
        'separate-planes-tiled.tif': (np.moveaxis(rgb8, 2, 0),
                                      dict(photometric='rgb', planarconfig='separate', tile=(16, 16),
                                           compression='zlib')),
        'bilevel.tif': (grey8 > 100, dict()),
        'rgba16-deflate.tif': (np.stack([grey16, grey16[::-1], grey16 // 2, grey16 // 3], axis=-1),
                               dict(photometric='rgb', compression='zlib', rowsperstrip=8)),
        'float16-deflate-predictor.tif': ((grey16 / 7).astype(np.float16),
                                          dict(compression='zlib', predictor=True)),
        'float64-two-samples-tiles.tif': (np.stack([grey16 / 7, -grey16 * 1e30], axis=-1),
                                          dict(photometric='minisblack', planarconfig='contig', tile=(16, 16),
                                               compression='zlib')),
    }
    for name, (data, options) in seeds.items():
        tifffile.imwrite(os.path.join(folder, name), data, **options)


def tiffcp_seeds(folder):
    """tiffcp copies of some of the files above, with the codecs and layouts
    tifffile does not write."""
    conversions = {
        'bilevel.tif': [('ccitt-g4.tif', ['-c', 'g4']), ('ccitt-g3-2d.tif', ['-c', 'g3:2d']),
                        ('ccitt-g3-1d.tif', ['-c', 'g3:1d'])],
        'packbits-rgb.tif': [('tiffcp-jpeg-tiles.tif', ['-c', 'jpeg', '-t', '-w', '16', '-l', '16']),
                             ('tiffcp-lzw-separate.tif', ['-c', 'lzw', '-p', 'separate'])],
        'lzw-predictor.tif': [('tiffcp-deflate-tiles-256.tif', ['-c', 'zip', '-t']),
                              ('tiffcp-bigtiff-packbits.tif', ['-8', '-c', 'packbits'])],
    }
    for source, outputs in conversions.items():
        for name, options in outputs:
            subprocess.run(['tiffcp', *options, os.path.join(folder, source), os.path.join(folder, name)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main(folders):
    with tempfile.TemporaryDirectory() as work:
        tifffile_seeds(work)
        tiffcp_seeds(work)
        for folder in folders:
            os.makedirs(folder, exist_ok=True)
            for name in sorted(os.listdir(work)):
                shutil.copy(os.path.join(work, name), os.path.join(folder, 'made-by-tools-' + name))


if __name__ == '__main__':
    main(sys.argv[1:])
