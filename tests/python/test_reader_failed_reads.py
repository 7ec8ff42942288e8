"""Reads of the C interface that fail raise in QV3Reader, never an empty
document, a zero or None that the file did not say; and a reader reopened
over a file put in the place of its own reads that file afresh.

A read is made to fail by cutting the file short after the C interface
opened it: the container's chunk map is read at the open, its metadata
chunks later, and they are gone by then."""

import errno
import os
import types

import numpy as np
import pytest

from qv3._sdk.latest import QV3Reader
from qv3_fixtures import container_bytes, write_container


def _cut(path):
    os.truncate(path, 4096)  # the signature chunk stays, every other chunk goes


class CutBeforeMetadata(QV3Reader):
    """Cuts its file just before the metadata is first read."""

    def _metadata(self):
        _cut(self.path)
        return super()._metadata()


class NoAttributesAtOpen(QV3Reader):
    """Opens in SDK mode without reading the file's attributes."""

    @property
    def attributes(self):
        return types.SimpleNamespace(compressionType="lossless")


def _expect_read_error(error_info, path):
    assert error_info.value.errno == errno.EBADMSG
    assert error_info.value.filename == str(path)


@pytest.mark.parametrize("compression, read_using_sdk", [
    ("raw", None), ("raw", False), ("raw", True), ("zlib", None), ("zlib", True)])
def test_metadata_that_cannot_be_read_fails_the_open(tmp_path, compression, read_using_sdk):
    # Before, the reader opened as an empty file; in automatic mode it took a
    # zlib file for an uncompressed one and mapped it.
    path = tmp_path / "cut.qv3"
    write_container(path, compression=compression, loops=[("TimeLoop", 3)])
    with pytest.raises(OSError) as raised:
        CutBeforeMetadata(path, read_using_sdk=read_using_sdk)
    _expect_read_error(raised, path)


QUERIES = {
    "_attributes": lambda r: r._attributes(),
    "_metadata": lambda r: r._metadata(),
    "metadata": lambda r: r.metadata(),
    "channel_names": lambda r: r.channel_names(),
    "text_info": lambda r: r.text_info(),
    "_experiment": lambda r: r._experiment(),
    "experiment": lambda r: r.experiment(),
    "_frame_metadata": lambda r: r._frame_metadata(0),
    "time_stamps": lambda r: r.time_stamps(),
    "_seq_count": lambda r: r._seq_count(),
    "_coord_size": lambda r: r._coord_size(),
    "_coord_info": lambda r: r._coord_info(),
    "_coords_from_seq_index": lambda r: r._coords_from_seq_index(0),
    "_seq_index_from_coords": lambda r: r._seq_index_from_coords((0,)),
    "_read_image_with_sdk": lambda r: r._read_image_with_sdk(0),
}


@pytest.mark.parametrize("query", sorted(QUERIES))
def test_every_query_raises_where_the_file_cannot_be_read(tmp_path, query):
    path = tmp_path / "cut.qv3"
    write_container(path, compression="zlib", loops=[("TimeLoop", 3)])
    with NoAttributesAtOpen(path, read_using_sdk=True) as reader:
        _cut(path)
        with pytest.raises(OSError) as raised:
            QUERIES[query](reader)
        _expect_read_error(raised, path)


def _replace(path, data, how):
    if how == "renamed over":  # another inode
        new = path.with_name("new.qv3")
        new.write_bytes(data)
        os.replace(new, path)
    else:  # the same inode, another size
        path.write_bytes(data)


@pytest.mark.parametrize("how", ["renamed over", "rewritten in place"])
@pytest.mark.parametrize("compression", ["raw", "zlib"])
def test_reopen_over_a_replaced_file_reads_it_afresh(tmp_path, how, compression):
    path = tmp_path / "run.qv3"
    write_container(path, width=4, height=2, loops=[("TimeLoop", 2)])
    reader = QV3Reader(path)
    assert not reader._read_using_sdk
    reader._read_image(1)  # fills the caches of the frame shape and type
    reader.close()
    other = container_bytes(width=6, height=3, bits=16, channels=("A",), compression=compression,
                            loops=[("TimeLoop", 10)])
    _replace(path, other.data, how)

    reader.open()
    try:
        assert reader._seq_count() == 10
        assert (reader.attributes.widthPx, reader.attributes.heightPx) == (6, 3)
        assert reader._read_using_sdk == (compression == "zlib")
        if compression == "raw":
            assert reader._frame_map == other.frame_offsets
        for index in range(10):
            frame = reader._read_image(index)
            assert np.array_equal(np.asarray(frame).reshape(3, 6, 1), other.frame(index))
            del frame
    finally:
        reader.close()


def test_reopen_of_the_unchanged_file_keeps_what_it_read(tmp_path):
    path = tmp_path / "run.qv3"
    write_container(path, width=5, height=2, loops=[("TimeLoop", 2)])
    reader = QV3Reader(path)
    frame_map, attributes, strides = reader._frame_map, reader.attributes, reader._strides
    reader.close()
    reader.open()
    assert reader._frame_map is frame_map
    assert reader.attributes is attributes
    assert reader._strides is strides
    reader.close()
