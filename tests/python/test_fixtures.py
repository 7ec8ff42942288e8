"""The test-file generator itself, against layouts spelled out by hand."""

import struct

import qv3_fixtures as fx


def test_lite_variant_level_matches_the_documented_example():
    # A root level "a" holding the signed 32-bit item "b" = 7.
    expected = bytes.fromhex(
        "0b 02 61 00 00 00 01 00 00 00 1c 00 00 00 00 00 00 00"
        "02 02 62 00 00 00 07 00 00 00 12 00 00 00 00 00 00 00")
    assert fx.lv_level("a", [fx.lv_item(fx.I32, "b", 7)]) == expected


def test_level_table_is_sorted_by_name_units_and_length():
    level = fx.lv_level("r", [fx.lv_item(fx.BOOL, "ab", True), fx.lv_item(fx.BOOL, "a", False),
                              fx.lv_item(fx.BOOL, "", True)])
    count, table = struct.unpack_from("<IQ", level, 6)
    offsets = struct.unpack_from("<3Q", level, table)
    names = [level[o + 2:o + 2 + 2 * level[o + 1]].decode("utf-16-le") for o in offsets]
    assert (count, names) == (3, ["", "a\0", "ab\0"])


def test_container_chunks_lie_on_blocks_and_the_trailer_names_the_map():
    fixture = fx.container_bytes(loops=[("TimeLoop", 2)])
    data = fixture.data
    assert len(data) % fx.BLOCK == 0
    assert data[16:48] == fx.SIGNATURE_NAME and data[48:54] == b"Ver3.0"
    for position in fixture.chunks.values():
        assert position % fx.BLOCK == 0
        assert struct.unpack_from("<I", data, position)[0] == fx.MAGIC
    assert data[-40:-8] == fx.MAP_NAME
    map_position = struct.unpack_from("<Q", data, len(data) - 8)[0]
    assert data[map_position + 16:map_position + 48] == fx.MAP_NAME
