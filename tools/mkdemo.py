#!/usr/bin/env python3
"""Writes the demo title's exefs: the modules `main` and `sdk` and `main.npdm`, and
optionally damaged copies of `main` for the loader's tests and a fuzz seed corpus.

    mkdemo.py --functions demo/functions.txt --out build/demo/exefs
              [--damaged build/demo/damaged] [--corpus fuzz/corpus/loader_fuzz]

Text bytes are never run (the game-code library holds the code): every word is
BRK #0xDEAD, and each function of functions.txt starts with NOP, RET and its own
name. The build id of `main` begins with twd2's expected prefix 6a0c4e9f27b3d150.

What lands where (M = main's base 0x7640000000, S = sdk's base 0x7006000000; every
word below has a data symbol of the same name, so tests find it by name):

main, data segment (image 0x8000 on), all compressed:
  demo_relr_words[4]       RELR: [0] address entry, 0x1100 -> M+0x1100; [1] bitmap
                           bit 1, 0x1400 -> M+0x1400; [2] 0x5151515151515151 left
                           alone; [3] bitmap bit 3, 0x1500 -> M+0x1500
  demo_main_init_array[3]  the init array (no DT_INIT): M+0x1200, 0 (not called),
                           M+0x1300, relocated by the same RELR bitmap
  demo_relr_far[65]        word k holds 0x10000 + k; RELR entries 0 (address), 1 and
                           63 (bits 1 and 63 of one bitmap) and 64 (bit 1 of the next
                           bitmap) get M added; the others keep their values
  demo_rela_relative       RELATIVE, addend 0x1500        -> M+0x1500
  demo_rela_abs64_local    ABS64 nnMain (defined), +8     -> M+0x1108
  demo_rela_globdat_sdk    GLOB_DAT demo_sdk_exported_fn  -> S+0x1200
  demo_rela_abs64_sdk_data ABS64 demo_sdk_counter, +4     -> S+0x8008+4
  demo_rela_weak_missing   GLOB_DAT weak demo_weak_missing, +0x10 -> 0
  demo_jmprel_host         JUMP_SLOT demo_host_replaced_fn  -> a host stub (the
                           loader's test gives it a host replacement)
  demo_jmprel_unimpl       JUMP_SLOT demo_unimplemented_fn -> an unimplemented stub
  demo_dup_symbol          "MAINDUP!" (sdk defines the same name: main's wins)
  demo_got_sdk[13]         (0xE00 on) JUMP_SLOT, in SDK_IMPORTS' order: the SDK
                           functions the program replaces, as the game imports them
  demo_main_data           "Quillrun2 demo: main data"
  demo_main_bss            the first word of bss (0x10000 bytes of bss)
  demo_gfx_imports[6]      JUMP_SLOT, at 0x800 on: the graphics start's SDK calls,
                           each bound to its host replacement (GRAPHICS_IMPORTS order)
  demo_hid_import_0..3     GLOB_DAT, at 0x840 on: the controller functions (HID_IMPORTS)
  demo_motion_import_0..4  GLOB_DAT, at 0x860 on: the six-axis functions (MOTION_IMPORTS)
  Symbol nnMain_alias is a second function symbol at nnMain's offset, after it in
  the table.

sdk, data segment stored uncompressed (its stored-size field holds 0xDEAD):
  demo_sdk_init_array[1]   RELATIVE -> S+0x1100 (never called: sdk has DT_INIT,
                           demo_sdk_dt_init at S+0x1000)
  demo_sdk_counter         0x0123456789abcdef, no relocation
  demo_sdk_import_main     GLOB_DAT nnMain (from main, loaded before) -> M+0x1100
  demo_sdk_jmprel_main     JUMP_SLOT demo_indirect_target (main)   -> M+0x1500
  demo_sdk_relr_word       RELR, 0x1200 -> S+0x1200
  demo_dup_symbol          "SDK_DUP!"

main.npdm: priority 49, stack 0x40000, system resource size 0x800000.

Damaged copies of main (each keeps everything else intact): truncated_header,
segment_outside_file, lz4_short (the text stream produces one byte fewer than its
size), lz4_back (a match reaching before the segment's start), reloc_outside (a
RELA target just past the image), reloc_into_symtab (a RELATIVE target inside the
symbol table), symbol_index (a GLOB_DAT naming a symbol past the table),
reloc_type (type 5).
"""

import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nso  # noqa: E402
from nso import (DATA_OFFSET, R_ABS64, R_GLOB_DAT, R_JUMP_SLOT, R_RELATIVE, SHN_BSS, SHN_DATA, SHN_TEXT,  # noqa: E402
                 STB_WEAK, STT_FUNC, STT_OBJECT)

BRK = 0xD43BD5A0  # BRK #0xDEAD
NOP, RET = 0xD503201F, 0xD65F03C0
MAIN_BUILD_ID = bytes.fromhex("6a0c4e9f27b3d150") + b"QUILLRUN2-DEMO-MAIN\0"
SDK_BUILD_ID = bytes.fromhex("5d4b0c1a9e8f7263") + b"QUILLRUN2-DEMO-SDK\0"


HID_IMPORTS = [
    "_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj",
    "_ZN2nn3hid15GetNpadStyleSetERKj",
    "_ZN2nn3hid27BindNpadStyleSetUpdateEventERKjPNS_2os15SystemEventTypeENS3_14EventClearModeE",
    "_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"
    "12NpadStyleTagEEE",
]

# The six-axis functions the demo reads its motion through, bound the same way at
# M + 0x8860 + 8 * index.
MOTION_IMPORTS = [
    "_ZN2nn3hid23GetSixAxisSensorHandlesEPNS0_19SixAxisSensorHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"
    "12NpadStyleTagEEE",
    "_ZN2nn3hid18StartSixAxisSensorERKNS0_19SixAxisSensorHandleE",
    "_ZN2nn3hid25SetGyroscopeZeroDriftModeERKNS0_19SixAxisSensorHandleERKNS0_22GyroscopeZeroDriftModeE",
    "_ZN2nn3hid21GetSixAxisSensorStateEPNS0_18SixAxisSensorStateERKNS0_19SixAxisSensorHandleE",
    "_ZN2nn3hid21IsSixAxisSensorAtRestERKNS0_19SixAxisSensorHandleE",
]


def read_functions(path):
    rows = []
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            module, offset, flags, symbol = line.split()
            rows.append((module, int(offset, 16), flags, symbol))
    return rows


def noise(count, seed):
    """Bytes that do not compress: long literal runs in the streams."""
    out = bytearray()
    x = seed
    for _ in range(count):
        x = (x * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        out.append(x >> 56)
    return bytes(out)


def base_module(build_id, functions, module_name):
    m = nso.Module(build_id, BRK)
    for module, offset, _flags, symbol in functions:
        if module != module_name:
            continue
        m.put(offset, struct.pack("<II", NOP, RET) + symbol.encode() + b"\0" * (4 - len(symbol) % 4))
        m.define(symbol, STT_FUNC, SHN_TEXT, offset, 0x100)
    return m


# What the demo's graphics start calls in the SDK, as the game imports them; the
# demo finds each slot at M + 0x8800 + 8 * index.
GRAPHICS_IMPORTS = [
    "vkGetInstanceProcAddr",
    "_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE",
    "_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE",
    "_ZN2nn2vi12SetLayerCropEPNS0_5LayerEiiii",
    "_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE",
    "_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE",
]


# The replaced SDK functions that the demo's sdk step calls, in the order of their
# slots in demo_got_sdk (demo/game/sdk.c names them by index).
SDK_IMPORTS = [
    "_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE",
    "_ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE",
    "_ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE",
    "_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE",
    "_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE",
    "_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE",
    "_ZN2nn3nfp10InitializeEv",
    "_ZN2nn3nfp19AttachActivateEventEPNS_2os15SystemEventTypeERKNS0_12DeviceHandleE",
    "_ZN2nn3nfp14StartDetectionERKNS0_12DeviceHandleE",
    "_ZN2nn3nfp14GetDeviceStateERKNS0_12DeviceHandleE",
    "_ZN2nn3nfp12GetModelInfoEPNS0_9ModelInfoERKNS0_12DeviceHandleE",
    "_ZN2nn3nfp10GetTagInfoEPNS0_7TagInfoERKNS0_12DeviceHandleE",
    "_ZN2nn3nfp8FinalizeEv",
]


def build_main(functions, damage=None):
    m = base_module(MAIN_BUILD_ID, functions, "main")
    m.define("nnMain_alias", STT_FUNC, SHN_TEXT, 0x1100, 0x100)
    m.put(nso.RO_OFFSET, b"Quillrun2 demo: main ro\0" + noise(700, 1) + b"\0" * 600)
    d = DATA_OFFSET

    def word(name, offset, value, count=1):
        m.define(name, STT_OBJECT, SHN_DATA, d + offset, 8 * count)
        m.put64(d + offset, value)

    word("demo_relr_words", 0x000, 0x1100, 4)
    m.put64(d + 0x08, 0x1400)
    m.put64(d + 0x10, 0x5151515151515151)
    m.put64(d + 0x18, 0x1500)
    word("demo_main_init_array", 0x020, 0x1200, 3)
    m.put64(d + 0x28, 0)
    m.put64(d + 0x30, 0x1300)
    m.relr += [d + 0x00, d + 0x08, d + 0x18, d + 0x20, d + 0x30]
    m.init_array = (d + 0x20, 24)
    m.define("demo_relr_far", STT_OBJECT, SHN_DATA, d + 0x400, 8 * 65)
    for k in range(65):
        m.put64(d + 0x400 + 8 * k, 0x10000 + k)
    # Far enough from the words above that the table starts again with an address.
    m.relr += [d + 0x400 + 8 * k for k in (0, 1, 63, 64)]

    m.import_("demo_sdk_exported_fn")
    m.import_("demo_sdk_counter", kind=STT_OBJECT)
    m.import_("demo_weak_missing", bind=STB_WEAK)
    m.import_("demo_host_replaced_fn")
    m.import_("demo_unimplemented_fn")
    for name, offset in [("demo_rela_relative", 0x700), ("demo_rela_abs64_local", 0x708),
                         ("demo_rela_globdat_sdk", 0x710), ("demo_rela_abs64_sdk_data", 0x718),
                         ("demo_rela_weak_missing", 0x720), ("demo_jmprel_host", 0x728),
                         ("demo_jmprel_unimpl", 0x730)]:
        word(name, offset, 0xAAAAAAAAAAAAAAAA)
    m.rela += [(d + 0x700, R_RELATIVE, None, 0x1500),
               (d + 0x708, R_ABS64, "nnMain", 8),
               (d + 0x710, R_GLOB_DAT, "demo_sdk_exported_fn", 0),
               (d + 0x718, R_ABS64, "demo_sdk_counter", 4),
               (d + 0x720, R_GLOB_DAT, "demo_weak_missing", 0x10)]
    m.jmprel += [(d + 0x728, R_JUMP_SLOT, "demo_host_replaced_fn", 0),
                 (d + 0x730, R_JUMP_SLOT, "demo_unimplemented_fn", 0)]
    m.define("demo_dup_symbol", STT_OBJECT, SHN_DATA, d + 0x740)
    m.put(d + 0x740, b"MAINDUP!")
    m.define("demo_got_sdk", STT_OBJECT, SHN_DATA, d + 0xE00, 8 * len(SDK_IMPORTS))
    for k, name in enumerate(SDK_IMPORTS):
        m.import_(name)
        m.put64(d + 0xE00 + 8 * k, 0xAAAAAAAAAAAAAAAA)
        m.jmprel.append((d + 0xE00 + 8 * k, R_JUMP_SLOT, name, 0))
    m.define("demo_main_data", STT_OBJECT, SHN_DATA, d + 0x780, 32)
    m.put(d + 0x780, b"Quillrun2 demo: main data\0")
    m.define("demo_main_bss", STT_OBJECT, SHN_BSS, 0, 8)
    m.bss_size = 0x10000
    word("demo_gfx_imports", 0x800, 0xAAAAAAAAAAAAAAAA, len(GRAPHICS_IMPORTS))
    for i, name in enumerate(GRAPHICS_IMPORTS):
        m.import_(name)
        m.put64(d + 0x800 + 8 * i, 0xAAAAAAAAAAAAAAAA)
        m.jmprel.append((d + 0x800 + 8 * i, R_JUMP_SLOT, name, 0))

    if damage == "reloc_outside":
        # The first word past the image (bss rounded up to 16 KiB).
        m.rela.append((lambda layout: (layout["bss"] + m.bss_size + 0x3FFF) & ~0x3FFF, R_RELATIVE, None, 0))
    elif damage == "reloc_into_symtab":
        m.rela.append((lambda layout: layout["symtab"] + 24, R_RELATIVE, None, 0))
    elif damage == "symbol_index":
        m.rela.append((d + 0x710, R_GLOB_DAT, 1000, 0))
    elif damage == "reloc_type":
        m.rela.append((d + 0x710, 5, None, 0))
    elif damage == "lz4_short":
        text = bytes(m.text)
        m.stream_override[0] = nso.lz4_compress(text[:-1])
    elif damage == "lz4_back":
        m.stream_override[0] = bytes([0x10]) + b"A" + struct.pack("<H", 16)

    # After the damaged entries, which keep their numbers: the controller functions
    # the demo reads its pad through, bound to host code.
    for k, name in enumerate(HID_IMPORTS):
        m.import_(name)
        word("demo_hid_import_%d" % k, 0x840 + 8 * k, 0)
        m.rela.append((d + 0x840 + 8 * k, R_GLOB_DAT, name, 0))
    for k, name in enumerate(MOTION_IMPORTS):
        m.import_(name)
        word("demo_motion_import_%d" % k, 0x860 + 8 * k, 0)
        m.rela.append((d + 0x860 + 8 * k, R_GLOB_DAT, name, 0))
    # The global that holds the scene record's address (the game table's placeholder).
    word("demo_scene_global", 0x900, 0)
    return m.write()


def build_sdk(functions):
    m = base_module(SDK_BUILD_ID, functions, "sdk")
    m.put(nso.RO_OFFSET, b"Quillrun2 demo: sdk ro\0" + noise(300, 2))
    d = DATA_OFFSET

    def word(name, offset, value):
        m.define(name, STT_OBJECT, SHN_DATA, d + offset)
        m.put64(d + offset, value)

    word("demo_sdk_init_array", 0x00, 0)
    word("demo_sdk_counter", 0x08, 0x0123456789ABCDEF)
    word("demo_sdk_import_main", 0x10, 0xAAAAAAAAAAAAAAAA)
    word("demo_sdk_jmprel_main", 0x18, 0xAAAAAAAAAAAAAAAA)
    word("demo_sdk_relr_word", 0x20, 0x1200)
    m.define("demo_dup_symbol", STT_OBJECT, SHN_DATA, d + 0x40)
    m.put(d + 0x40, b"SDK_DUP!")
    m.import_("nnMain")
    m.import_("demo_indirect_target")
    m.rela += [(d + 0x00, R_RELATIVE, None, 0x1100),
               (d + 0x10, R_GLOB_DAT, "nnMain", 0)]
    m.jmprel += [(d + 0x18, R_JUMP_SLOT, "demo_indirect_target", 0)]
    m.relr += [d + 0x20]
    m.init = 0x1000
    m.init_array = (d + 0x00, 8)
    m.bss_size = 0x4000
    m.compress[2] = False
    m.stored_size_override[2] = 0xDEAD
    return m.write()


DAMAGES = ["segment_outside_file", "lz4_short", "lz4_back", "reloc_outside", "reloc_into_symtab", "symbol_index",
           "reloc_type"]


def damaged(functions):
    good = build_main(functions)
    out = {"truncated_header": good[:0x50]}
    for name in DAMAGES:
        if name == "segment_outside_file":
            image = bytearray(good)
            struct.pack_into("<I", image, 0x20, len(good) + 0x100)  # ro's file offset
            out[name] = bytes(image)
        else:
            out[name] = build_main(functions, name)
    return out


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def demo_romfs():
    """The demo's game data beside the files in demo/romfs: a few files in folders,
    one of them the stage file the demo reads back through fsp-srv."""
    stage = bytes((i * 13 + 7) & 0xFF for i in range(3000))
    return {
        "LayoutData/stages.txt": b"stage1\n",
        "data/stage/stage1.dat": stage,
        "data/stage/empty.dat": b"",
        "data/text/greeting.txt": b"Hello from the demo's romfs\n",
    } | demo_logo()


# The start screen's key of the second game's title logo in its texture index.
LOGO_KEY = 0x6c6f676f74776432


def demo_logo():
    """The title logo the start screen shows on the game's card: an orange 240x120
    picture crossed by a white band, in the game's texture index and archive, behind an
    entry of another kind with the same key, which the reader skips."""
    orange, white = (255, 128, 0, 255), (255, 255, 255, 255)
    logo = png([white if 50 <= y < 70 else orange for y in range(120) for x in range(240)], 240, 120)
    archive = b"HARC" + bytes(8) + b"skipped!" + logo
    index = b"HIDX" + bytes(4)
    index += struct.pack("<QBII", LOGO_KEY, 1, 0, 8)
    index += struct.pack("<QBII", LOGO_KEY, 0, 8, len(logo))
    return {
        "data/texture_replace/TavikZorrel.hix": index,
        "data/texture_replace/TavikZorrel.har": archive,
    }


# XXH64 (seed 0), as texture packs name their pictures by it.
_P1, _P2, _P3, _P4, _P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9, 0x85EBCA77C2B2AE63,
                           0x27D4EB2F165667C5)
_M = (1 << 64) - 1


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & _M


def _round(acc, value):
    return (_rotl((acc + value * _P2) & _M, 31) * _P1) & _M


def xxh64(data):
    n, i = len(data), 0
    word = lambda at, size: int.from_bytes(data[at:at + size], "little")  # noqa: E731
    if n >= 32:
        v = [(_P1 + _P2) & _M, _P2, 0, (-_P1) & _M]
        while i + 32 <= n:
            v = [_round(v[k], word(i + 8 * k, 8)) for k in range(4)]
            i += 32
        h = (_rotl(v[0], 1) + _rotl(v[1], 7) + _rotl(v[2], 12) + _rotl(v[3], 18)) & _M
        for k in range(4):
            h = ((h ^ _round(0, v[k])) * _P1 + _P4) & _M
    else:
        h = _P5
    h = (h + n) & _M
    while i + 8 <= n:
        h = (_rotl(h ^ _round(0, word(i, 8)), 27) * _P1 + _P4) & _M
        i += 8
    if i + 4 <= n:
        h = (_rotl(h ^ ((word(i, 4) * _P1) & _M), 23) * _P2 + _P3) & _M
        i += 4
    while i < n:
        h = (_rotl(h ^ ((data[i] * _P5) & _M), 11) * _P1) & _M
        i += 1
    h ^= h >> 33
    h = (h * _P2) & _M
    h ^= h >> 29
    h = (h * _P3) & _M
    return h ^ (h >> 32)


def rgba8_tiles(pixels, width, height):
    """The console's RGBA8 texture format: 4x4 blocks, each its alpha-red pairs, then its
    green-blue pairs."""
    out = bytearray()
    for by in range(0, height, 4):
        for bx in range(0, width, 4):
            block = [pixels[(by + y) * width + bx + x] for y in range(4) for x in range(4)]
            out += bytes(v for r, g, b, a in block for v in (a, r))
            out += bytes(v for r, g, b, a in block for v in (g, b))
    return bytes(out)


def png(pixels, width, height):
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\0" + bytes(v for p in pixels[y * width:(y + 1) * width] for v in p) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def quartered(size, corner, rest):
    """A square picture of `rest` with its top left quarter in `corner`."""
    half = size // 2
    return [corner if x < half and y < half else rest for y in range(size) for x in range(size)]


def demo_pack():
    """The demo's texture pack: the frames' 64x64 square (yellow, its top left quarter
    black) replaced by a 256x256 picture (cyan, its top left quarter magenta)."""
    square = rgba8_tiles(quartered(64, (0, 0, 0, 255), (255, 255, 0, 255)), 64, 64)
    name = "tex1_64x64_%016x_6.png" % xxh64(square)
    return {
        "demo-pack/" + name: png(quartered(256, (255, 0, 255, 255), (0, 255, 255, 255)), 256, 256),
        "demo-pack/about.txt": b"The demo's texture pack: its square in other colours.\n",
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--functions", required=True)
    ap.add_argument("--out", required=True, help="the exefs folder to write")
    ap.add_argument("--damaged", help="a folder for damaged copies of main")
    ap.add_argument("--corpus", help="a folder for the loader's fuzz seeds")
    ap.add_argument("--romfs", help="a folder for the demo's generated game data")
    ap.add_argument("--pack", help="a folder for the demo's texture pack (a game's mods folder)")
    args = ap.parse_args()
    functions = read_functions(args.functions)
    main_image, sdk_image = build_main(functions), build_sdk(functions)
    write(os.path.join(args.out, "main"), main_image)
    write(os.path.join(args.out, "sdk"), sdk_image)
    write(os.path.join(args.out, "main.npdm"), nso.npdm(49, 0x40000, 0x800000, "Quillrun2 demo"))
    if args.romfs:
        for name, data in demo_romfs().items():
            write(os.path.join(args.romfs, name), data)
    if args.pack:
        for name, data in demo_pack().items():
            write(os.path.join(args.pack, name), data)
    if args.damaged or args.corpus:
        broken = damaged(functions)
        if args.damaged:
            for name, data in broken.items():
                write(os.path.join(args.damaged, name), data)
        if args.corpus:
            write(os.path.join(args.corpus, "main"), main_image)
            write(os.path.join(args.corpus, "sdk"), sdk_image)
            for name in ("truncated_header", "lz4_back", "reloc_outside", "symbol_index"):
                write(os.path.join(args.corpus, name), broken[name])


if __name__ == "__main__":
    main()
