"""Writes NSO modules (the console's executable format) for the project's own test
title: an LZ4 block writer, the ELF dynamic structures the loader reads (symbols,
string table, SysV hash, RELA, JMPREL and RELR tables, the dynamic section), the
MOD0 header, and the NSO header with its segments.

A module is laid out at fixed image offsets so that the callers can name every
word they place: text at 0, ro at RO_OFFSET, data at DATA_OFFSET, bss after data.
The loader's own tables go at the end of ro (symbols, names, hash, relocations)
and at the end of data (the dynamic section), after whatever the caller put there.
"""

import hashlib
import struct

RO_OFFSET = 0x4000
DATA_OFFSET = 0x8000
TEXT_SIZE = 0x4000

R_ABS64 = 257
R_GLOB_DAT = 1025
R_JUMP_SLOT = 1026
R_RELATIVE = 1027

STB_GLOBAL, STB_WEAK = 1, 2
STT_NOTYPE, STT_OBJECT, STT_FUNC = 0, 1, 2
SHN_UNDEF = 0
SHN_TEXT, SHN_RO, SHN_DATA, SHN_BSS = 1, 2, 3, 4  # any non-zero index marks a definition

DT_NULL, DT_PLTRELSZ, DT_HASH, DT_STRTAB, DT_SYMTAB = 0, 2, 4, 5, 6
DT_RELA, DT_RELASZ, DT_RELAENT, DT_STRSZ, DT_SYMENT = 7, 8, 9, 10, 11
DT_INIT, DT_FINI, DT_PLTREL, DT_DEBUG, DT_JMPREL = 12, 13, 20, 21, 23
DT_INIT_ARRAY, DT_FINI_ARRAY, DT_INIT_ARRAYSZ, DT_FINI_ARRAYSZ = 25, 26, 27, 28
DT_FLAGS, DT_RELRSZ, DT_RELR, DT_RELRENT = 30, 35, 36, 37


# ---- LZ4 block format -------------------------------------------------------------

MIN_MATCH = 4
LAST_LITERALS = 5  # the format's end rules, so that any LZ4 decoder takes the stream
MATCH_LIMIT = 12


def _length_bytes(out, value):
    while value >= 255:
        out.append(255)
        value -= 255
    out.append(value)


def _sequence(out, literals, offset, match):
    lit = len(literals)
    token = min(lit, 15) << 4
    if match:
        token |= min(match - MIN_MATCH, 15)
    out.append(token)
    if lit >= 15:
        _length_bytes(out, lit - 15)
    out += literals
    if match:
        out += struct.pack("<H", offset)
        if match - MIN_MATCH >= 15:
            _length_bytes(out, match - MIN_MATCH - 15)


def lz4_compress(src):
    """Greedy LZ4 block compression. A match may reach into the bytes it produces
    (offset below its length), which is how runs of a repeated word come out."""
    src = bytes(src)
    n = len(src)
    out = bytearray()
    table = {}
    anchor = i = 0
    while i + MATCH_LIMIT <= n:
        key = src[i:i + 4]
        candidate = table.get(key)
        table[key] = i
        if candidate is None or i - candidate > 0xFFFF:
            i += 1
            continue
        length = MIN_MATCH
        longest = n - LAST_LITERALS - i
        while length < longest and src[candidate + length] == src[i + length]:
            length += 1
        _sequence(out, src[anchor:i], i - candidate, length)
        for k in range(i + 1, min(i + length, n - 4), 7):
            table[src[k:k + 4]] = k
        i += length
        anchor = i
    _sequence(out, src[anchor:], 0, 0)
    return bytes(out)


def _read_length(stream, i):
    total = 0
    while True:
        b = stream[i]
        i += 1
        total += b
        if b != 255:
            return total, i


def lz4_decompress(stream, size):
    """The plain reading of the format, to check what lz4_compress writes."""
    out = bytearray()
    i = 0
    while i < len(stream):
        token = stream[i]
        i += 1
        lit = token >> 4
        if lit == 15:
            extra, i = _read_length(stream, i)
            lit += extra
        out += stream[i:i + lit]
        i += lit
        if i >= len(stream):
            break
        offset = stream[i] | stream[i + 1] << 8
        i += 2
        match = token & 15
        if match == 15:
            extra, i = _read_length(stream, i)
            match += extra
        match += MIN_MATCH
        for _ in range(match):
            out.append(out[-offset])
    assert len(out) == size, (len(out), size)
    return bytes(out)


# ---- ELF dynamic structures ---------------------------------------------------------

def elf_hash(name):
    h = 0
    for c in name.encode():
        h = (h << 4) + c
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h


def relr_encode(addresses):
    """The standard RELR packing: an address, then bitmaps of the 63 words after it."""
    addresses = sorted(set(addresses))
    out = []
    i = 0
    while i < len(addresses):
        where = addresses[i]
        assert where % 8 == 0
        out.append(where)
        where += 8
        i += 1
        while True:
            bitmap = 0
            while i < len(addresses):
                delta = addresses[i] - where
                if delta >= 63 * 8 or delta % 8:
                    break
                bitmap |= 1 << (delta // 8 + 1)
                i += 1
            if not bitmap:
                break
            out.append(bitmap | 1)
            where += 63 * 8
    return out


class Symbol:
    def __init__(self, name, bind, kind, shndx, value=0, size=0):
        self.name, self.bind, self.kind, self.shndx = name, bind, kind, shndx
        self.value, self.size = value, size


class Module:
    """One module under construction. Offsets given to the put and reloc methods are
    image offsets; the text, ro and data segments start at 0, RO_OFFSET and
    DATA_OFFSET."""

    def __init__(self, build_id, text_fill):
        self.build_id = build_id.ljust(0x20, b"\0")[:0x20]
        self.text = bytearray(struct.pack("<I", text_fill) * (TEXT_SIZE // 4))
        self.ro = bytearray()
        self.data = bytearray()
        self.bss_size = 0
        self.symbols = [Symbol("", 0, 0, SHN_UNDEF)]
        self.rela = []     # (offset, type, symbol name or raw index or None, addend)
        self.jmprel = []
        self.relr = []     # image offsets of words that get the base added
        self.extra_dynamic = []
        self.init = None
        self.init_array = None  # (offset, size in bytes)
        self.fini_array = None
        self.compress = [True, True, True]
        self.stored_size_override = {}  # segment index -> value for the header field
        self.stream_override = {}       # segment index -> the compressed bytes to write
        self.layout = {}

    # -- placing bytes
    def _segment(self, offset):
        if offset < RO_OFFSET:
            return self.text, offset
        if offset < DATA_OFFSET:
            return self.ro, offset - RO_OFFSET
        return self.data, offset - DATA_OFFSET

    def put(self, offset, data):
        seg, at = self._segment(offset)
        if seg is self.text:
            assert at + len(data) <= TEXT_SIZE
        elif len(seg) < at + len(data):
            seg += b"\0" * (at + len(data) - len(seg))
        seg[at:at + len(data)] = data

    def put64(self, offset, value):
        self.put(offset, struct.pack("<Q", value & 0xFFFFFFFFFFFFFFFF))

    def define(self, name, kind, shndx, value, size=8, bind=STB_GLOBAL):
        self.symbols.append(Symbol(name, bind, kind, shndx, value, size))

    def import_(self, name, bind=STB_GLOBAL, kind=STT_FUNC):
        if not any(s.name == name and s.shndx == SHN_UNDEF for s in self.symbols):
            self.symbols.append(Symbol(name, bind, kind, SHN_UNDEF))

    def sym_index(self, name):
        for i, s in enumerate(self.symbols):
            if s.name == name:
                return i
        raise KeyError(name)

    # -- writing
    def _tables(self):
        """Appends the names, symbols, hash and relocations to ro and returns the
        dynamic section's entries. Symbols in SHN_BSS have values relative to the
        start of bss until here."""
        def align(seg, n):
            seg += b"\0" * (-len(seg) % n)

        names = bytearray(b"\0")
        name_at = {"": 0}
        for s in self.symbols:
            if s.name not in name_at:
                name_at[s.name] = len(names)
                names += s.name.encode() + b"\0"
        nsyms = len(self.symbols)
        nbucket = max(1, nsyms // 2 + 1)
        relr = relr_encode(self.relr)

        # Places first, bytes after: the dynamic section's length fixes where bss
        # starts, which the bss symbols' values need.
        align(self.ro, 8)
        strtab = RO_OFFSET + len(self.ro)
        symtab = strtab + len(names) + (-len(names) % 8)
        hash_at = symtab + 24 * nsyms
        rela_at = hash_at + 4 * (2 + nbucket + nsyms)
        rela_at += -rela_at % 8
        jmprel_at = rela_at + 24 * len(self.rela)
        relr_at = jmprel_at + 24 * len(self.jmprel)
        ro_end = relr_at + 8 * len(relr)
        assert ro_end <= DATA_OFFSET, "ro segment too large"
        self.layout.update(strtab=strtab, symtab=symtab, hash=hash_at, rela=rela_at, jmprel=jmprel_at,
                           relr=relr_at, nsyms=nsyms)

        dyn = [(DT_HASH, hash_at), (DT_STRTAB, strtab), (DT_SYMTAB, symtab), (DT_STRSZ, len(names)),
               (DT_SYMENT, 24)]
        if self.rela:
            dyn += [(DT_RELA, rela_at), (DT_RELASZ, 24 * len(self.rela)), (DT_RELAENT, 24)]
        if self.jmprel:
            dyn += [(DT_JMPREL, jmprel_at), (DT_PLTRELSZ, 24 * len(self.jmprel)), (DT_PLTREL, DT_RELA)]
        if relr:
            dyn += [(DT_RELR, relr_at), (DT_RELRSZ, 8 * len(relr)), (DT_RELRENT, 8)]
        if self.init is not None:
            dyn.append((DT_INIT, self.init))
        if self.init_array:
            dyn += [(DT_INIT_ARRAY, self.init_array[0]), (DT_INIT_ARRAYSZ, self.init_array[1])]
        if self.fini_array:
            dyn += [(DT_FINI_ARRAY, self.fini_array[0]), (DT_FINI_ARRAYSZ, self.fini_array[1])]
        # Tags the loader passes over.
        dyn += [(DT_DEBUG, 0), (DT_FLAGS, 0)] + self.extra_dynamic
        data_end = DATA_OFFSET + len(self.data) + (-len(self.data) % 16)
        dynamic = data_end + 0x40
        bss = dynamic + 16 * (len(dyn) + 1)
        self.layout.update(module_object=data_end, dynamic=dynamic, bss=bss)

        self.ro += names
        align(self.ro, 8)
        for s in self.symbols:
            value = s.value + (bss if s.shndx == SHN_BSS else 0)
            self.ro += struct.pack("<IBBHQQ", name_at[s.name], s.bind << 4 | s.kind, 0, s.shndx, value, s.size)
        buckets, chains = [0] * nbucket, [0] * nsyms
        for i in range(1, nsyms):
            b = elf_hash(self.symbols[i].name) % nbucket
            chains[i] = buckets[b]
            buckets[b] = i
        self.ro += struct.pack("<II", nbucket, nsyms) + struct.pack("<%dI" % nbucket, *buckets)
        self.ro += struct.pack("<%dI" % nsyms, *chains)
        align(self.ro, 8)

        for entries in (self.rela, self.jmprel):
            for offset, kind, sym, addend in entries:
                if callable(offset):
                    offset = offset(self.layout)
                index = 0 if sym is None else sym if isinstance(sym, int) else self.sym_index(sym)
                self.ro += struct.pack("<QQq", offset, index << 32 | kind, addend)
        self.ro += struct.pack("<%dQ" % len(relr), *relr)
        assert RO_OFFSET + len(self.ro) == ro_end
        return dyn

    def write(self, mod0_at=0x80):
        dyn = self._tables()
        self.data += b"\0" * (-len(self.data) % 16) + b"\0" * 0x40
        for tag, value in dyn + [(DT_NULL, 0)]:
            self.data += struct.pack("<qQ", tag, value)
        bss_start = DATA_OFFSET + len(self.data)
        assert bss_start == self.layout["bss"]

        # Word 0 branches over the header, word 1 gives MOD0's place.
        self.text[0:8] = struct.pack("<II", 0x14000000 | (0x100 // 4), mod0_at)
        rel = lambda target: target - mod0_at
        self.text[mod0_at:mod0_at + 28] = b"MOD0" + struct.pack(
            "<iiiiii", rel(self.layout["dynamic"]), rel(bss_start), rel(bss_start + self.bss_size), 0, 0,
            rel(self.layout["module_object"]))

        segments = [(bytes(self.text), 0), (bytes(self.ro), RO_OFFSET), (bytes(self.data), DATA_OFFSET)]
        header = bytearray(0x100)
        body = bytearray()
        flags = 0
        stored = []
        for i, (content, mem_offset) in enumerate(segments):
            if self.compress[i]:
                flags |= 1 << i
                stream = self.stream_override.get(i)
                if stream is None:
                    stream = lz4_compress(content)
                    assert lz4_decompress(stream, len(content)) == content
            else:
                stream = content
            file_offset = 0x100 + len(body)
            body += stream
            struct.pack_into("<III", header, 0x10 + 0x10 * i, file_offset, mem_offset, len(content))
            stored.append(self.stored_size_override.get(i, len(stream)))
            header[0xA0 + 0x20 * i:0xC0 + 0x20 * i] = hashlib.sha256(content).digest()
        flags |= 0x38  # the hashes above are present
        header[0:4] = b"NSO0"
        struct.pack_into("<I", header, 0x0C, flags)
        struct.pack_into("<I", header, 0x3C, self.bss_size)
        header[0x40:0x60] = self.build_id
        struct.pack_into("<III", header, 0x60, *stored)
        return bytes(header + body)


def npdm(priority, stack_size, system_resource_size, name):
    """The first 0x80 bytes of a process description: what the program reads."""
    out = bytearray(0x80)
    out[0:4] = b"META"
    out[0x0C] = 1  # 64-bit process
    out[0x0E] = priority
    struct.pack_into("<I", out, 0x14, system_resource_size)
    struct.pack_into("<I", out, 0x1C, stack_size)
    out[0x20:0x30] = name.encode()[:16].ljust(16, b"\0")
    return bytes(out)
