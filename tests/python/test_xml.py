"""The package's reader of the XML variant text, on texts written by hand."""

import pytest

import qv3_fixtures as fx
from qv3._xml import parse_xml_block

HEAD = '<?xml version="1.0" encoding="UTF-8"?>'


def doc(inner, root='variant version="1.0"'):
    return (HEAD + "<%s>%s</%s>" % (root, inner, root.split()[0])).encode("utf-8")


@pytest.mark.parametrize(
    "element, expected",
    [
        ('<n runtype="qo_int32" value="-7"/>', -7),
        ('<n runtype="qo_uint64" value="18446744073709551615"/>', 2 ** 64 - 1),
        ('<n runtype="double" value="0.25"/>', 0.25),
        ('<n runtype="bool" value="true"/>', True),
        ('<n runtype="bool" value="True"/>', False),
        ('<n runtype="CQoStringW" value="a&#x003C;b &#x0026; &#x0022;c&#x0022; &#181;m"/>', 'a<b & "c" \u00b5m'),
        ('<n value="no runtype"/>', "no runtype"),
        ('<n runtype="CQoByteArray" value="AAEC/w=="/>', b"\x00\x01\x02\xff"),
        ('<n runtype="CQoByteArray" value=""/>', b""),
        ('<n runtype="unknown" value=""/>', None),
        ('<n runtype="qo_int32"/>', 0),
        ('<n RUNTYPE="qo_int32" VALUE="3"/>', 3),
        ('<n runtype="RQoSomething"/>', {}),
        ('<n runtype="CQoListVariant"><a runtype="qo_uint32" value="1"/>'
         '<b runtype="CQoListVariant"><c runtype="double" value="2"/></b></n>', {"a": 1, "b": {"c": 2.0}}),
        ('<n runtype="CQoListVariant"><i runtype="qo_int32" value="1"/><i runtype="qo_int32" value="2"/>'
         '<i runtype="qo_int32" value="3"/><j runtype="bool" value="false"/></n>', {"i": [1, 2, 3], "j": False}),
    ],
)
def test_values_by_runtype(element, expected):
    assert parse_xml_block(doc(element)) == {"n": expected}


def test_only_the_first_element_is_the_value_and_root_case_does_not_matter():
    text = doc('<a runtype="qo_int32" value="1"/><b runtype="qo_int32" value="2"/>', root='VARIANT Version="1.0"')
    assert parse_xml_block(text) == {"a": 1}


def test_text_written_by_the_fixture_generator_reads_back():
    tree = {"uiWidth": (fx.U32, 5), "dCal": (fx.F64, 0.1), "sName": (fx.TEXT, 'x<"&y'),
            "pData": (fx.BYTES, b"\x01\x02"), "level": {"bOn": (fx.BOOL, True)}}
    assert parse_xml_block(fx.xml_variant("Root", tree)) == {
        "Root": {"uiWidth": 5, "dCal": 0.1, "sName": 'x<"&y', "pData": b"\x01\x02", "level": {"bOn": True}}}


@pytest.mark.parametrize(
    "block",
    [
        b"",
        b"not xml",
        doc('<n runtype="qo_int32" value="1"/>')[:-3],
        doc('<n runtype="qo_int32" value="1"/>', root='varient version="1.0"'),
        doc('<n runtype="qo_int32" value="1"/>', root='variant version="1.1"'),
        doc('<n runtype="qo_int32" value="1"/>', root="variant"),
        doc(""),
        doc('<n runtype="qo_int32" value="seven"/>'),
        doc('<n runtype="double" value="1.0.0"/>'),
        doc('<n runtype="CQoByteArray" value="@@@"/>'),
        doc("<a>" * 5000 + "</a>" * 5000),
        None,
    ],
)
def test_text_that_is_no_variant_document_gives_none(block):
    assert parse_xml_block(block) is None
