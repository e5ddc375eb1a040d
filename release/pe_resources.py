"""Reads a PE file's resources: the data of a resource by type (and name), and
the version resource as Windows reads it (VS_VERSIONINFO: the fixed part
VS_FIXEDFILEINFO, the string tables and the VarFileInfo translations), walked
node by node from its root rather than searched for. Used by pe_version.py (the
package's File table) and by the release check."""
import struct

FIXED_SIGNATURE = 0xFEEF04BD
RT_VERSION = 16


class PeError(ValueError):
    pass


def sections(pe):
    """(optional-header offset, [(virtual size, virtual address, raw size, raw offset)])."""
    if pe[:2] != b"MZ":
        raise PeError("no MZ header")
    (pe_offset,) = struct.unpack_from("<I", pe, 0x3C)
    if pe[pe_offset:pe_offset + 4] != b"PE\0\0":
        raise PeError("no PE signature")
    count = struct.unpack_from("<H", pe, pe_offset + 6)[0]
    optional_size = struct.unpack_from("<H", pe, pe_offset + 20)[0]
    optional = pe_offset + 24
    table = optional + optional_size
    return optional, [struct.unpack_from("<IIII", pe, table + 40 * i + 8) for i in range(count)]


def offset_of(pe, rva):
    for vsize, vaddr, rawsize, rawptr in sections(pe)[1]:
        if vaddr <= rva < vaddr + max(vsize, rawsize):
            return rawptr + rva - vaddr
    raise PeError("RVA 0x%x in no section" % rva)


def resource_data(pe, type_id, name=None):
    """The data of the first resource of that type (and name, a string), in its
    first language, or None."""
    optional, _ = sections(pe)
    magic = struct.unpack_from("<H", pe, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    rsrc_rva, rsrc_size = struct.unpack_from("<II", pe, directories + 2 * 8)  # data directory 2
    if rsrc_rva == 0 or rsrc_size == 0:
        return None
    root = offset_of(pe, rsrc_rva)

    def entry_name(value):
        if not value & 0x80000000:
            return value
        at = root + (value & 0x7FFFFFFF)
        length = struct.unpack_from("<H", pe, at)[0]
        return pe[at + 2:at + 2 + 2 * length].decode("utf-16-le")

    def find(directory, wanted=None):
        named, ids = struct.unpack_from("<HH", pe, directory + 12)
        for i in range(named + ids):
            entry, target = struct.unpack_from("<II", pe, directory + 16 + 8 * i)
            if wanted is None or entry_name(entry) == wanted:
                return target
        return None

    target = find(root, type_id)
    for wanted in (name, None):  # name, then language
        if target is None or not target & 0x80000000:
            return None
        target = find(root + (target & 0x7FFFFFFF), wanted)
    if target is None or target & 0x80000000:
        return None
    data_rva, size = struct.unpack_from("<II", pe, root + target)
    start = offset_of(pe, data_rva)
    return pe[start:start + size]


def _align(at):
    return (at + 3) & ~3


def _node(blob, at):
    """(key, value bytes, text value, child offsets, end) of the node at at."""
    length, value_length, kind = struct.unpack_from("<HHH", blob, at)
    if length < 6 or at + length > len(blob):
        raise PeError("version resource: bad node length at %d" % at)
    end = at + length
    key_end = at + 6
    while blob[key_end:key_end + 2] != b"\0\0":
        key_end += 2
        if key_end >= end:
            raise PeError("version resource: key without end at %d" % at)
    key = blob[at + 6:key_end].decode("utf-16-le")
    value_at = _align(key_end + 2)
    size = value_length * 2 if kind == 1 else value_length
    value = blob[value_at:value_at + size]
    children = []
    child = _align(value_at + size)
    while child + 6 <= end:
        child_length = struct.unpack_from("<H", blob, child)[0]
        if child_length == 0:
            break
        children.append(child)
        child = _align(child + child_length)
    return key, value, kind == 1, children, end


def version_info(blob):
    """The file version, the product version (tuples of four), the strings of
    every string table ({key: text}) and the translations ([(language, code
    page)]) of a VS_VERSIONINFO resource."""
    key, value, _, children, _ = _node(blob, 0)
    if key != "VS_VERSION_INFO" or len(value) < 52:
        raise PeError("version resource: root is %r with %d bytes of value" % (key, len(value)))
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIIIII", value, 0)
    if signature != FIXED_SIGNATURE:
        raise PeError("version resource: fixed part has signature 0x%08x" % signature)
    split = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    strings, translations = {}, []
    for child in children:
        child_key, _, _, grandchildren, _ = _node(blob, child)
        for grandchild in grandchildren:
            name, data, text, leaves, _ = _node(blob, grandchild)
            if child_key == "StringFileInfo":
                for leaf in leaves:
                    leaf_key, leaf_value, _, _, _ = _node(blob, leaf)
                    strings[leaf_key] = leaf_value.decode("utf-16-le").rstrip("\0")
            elif child_key == "VarFileInfo" and name == "Translation" and not text:
                translations += [struct.unpack_from("<HH", data, i) for i in range(0, len(data) - 3, 4)]
    return split(file_ms, file_ls), split(product_ms, product_ls), strings, translations


def program_version(pe):
    """(file version "a.b.c.d", languages "1033,...") of a program, as Windows
    Installer's File table writes them."""
    blob = resource_data(pe, RT_VERSION)
    if blob is None:
        raise PeError("no version resource")
    file_version, _, _, translations = version_info(blob)
    languages = ",".join(str(language) for language, _ in translations)
    return "%d.%d.%d.%d" % file_version, languages
