"""The XML text form of a legacy variant, as custom data chunks store it::

    <?xml version="1.0" encoding="UTF-8"?><variant version="1.0">
      <NAME runtype="RUNTYPE" value="TEXT"/>              a value
      <NAME runtype="RUNTYPE"> ...members... </NAME>       a list or struct
    </variant>

Only the first element inside the root is the value; the parser has already
replaced character references in the texts.
"""

import base64
import binascii
from xml.etree import ElementTree

_INTEGERS = {"qo_int32", "qo_uint32", "qo_int64", "qo_uint64"}
_SCALARS = _INTEGERS | {"double", "bool", "CQoByteArray", "CQoStringW", "unknown", ""}


def _scalar(runtype, text):
    if runtype in _INTEGERS:
        return int(text) if text else 0
    if runtype == "double":
        return float(text) if text else 0.0
    if runtype == "bool":
        return text == "true"
    if runtype == "CQoByteArray":
        return base64.b64decode(text, validate=True)
    if runtype == "unknown":
        return None
    return text  # a string, or a value of a type this reader does not know


def _attribute(element, name):
    """The last attribute of that name, compared without regard to case."""
    found = None
    for key, value in element.attrib.items():
        if key.lower() == name:
            found = value
    return found


def _value(element):
    runtype = _attribute(element, "runtype") or ""
    text = _attribute(element, "value")
    if len(element) == 0 and (text is not None or runtype in _SCALARS):
        return _scalar(runtype, text or "")
    members = {}
    repeated = set()
    for child in element:
        value = _value(child)
        if child.tag not in members:
            members[child.tag] = value
            continue
        # Several members of one name (items of a list): keep them all.
        if child.tag not in repeated:
            members[child.tag] = [members[child.tag]]
            repeated.add(child.tag)
        members[child.tag].append(value)
    return members


def parse_xml_block(block):
    """The variant in block (UTF-8 bytes) as {name: value}: integers, floats,
    bools, str, bytes, None, and dicts for lists and structs (members that
    share a name become a list). None when the text does not parse or is not
    a variant document."""
    try:
        root = ElementTree.fromstring(bytes(block))
        if root.tag.lower() != "variant" or (_attribute(root, "version") or "").lower() != "1.0" or len(root) == 0:
            return None
        first = root[0]
        return {first.tag: _value(first)}
    except (ElementTree.ParseError, ValueError, binascii.Error, TypeError, RecursionError):
        return None
