#!/usr/bin/env python3
"""Writes the small seed corpora of the PNG and ZIP fuzz targets: a few sound files of
each kind and a few damaged ones. Run from anywhere; the files land beside this script."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def chunk(kind, data, bad_crc=False):
    crc = zlib.crc32(kind + data) ^ (0x5A5A5A5A if bad_crc else 0)
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def png(w, h, depth, color, rows, extra=b"", interlace=0, bad_crc=False):
    ihdr = struct.pack(">IIBBBBB", w, h, depth, color, 0, 0, interlace)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra +
            chunk(b"IDAT", zlib.compress(rows), bad_crc) + chunk(b"IEND", b""))


def rows_of(h, row_bytes, seed):
    out = b""
    for y in range(h):
        out += bytes([y % 5]) + bytes((seed * 31 + y * 7 + x * 13) & 255 for x in range(row_bytes))
    return out


def zip_file(entries, comment=b""):
    body, directory = b"", b""
    for name, data, method in entries:
        packed = data if method == 0 else zlib.compress(data)[2:-4]
        common = struct.pack("<HHHHHIIIHH", 20, 0, method, 0, 0, zlib.crc32(data),
                             len(packed), len(data), len(name), 0)
        directory += (b"PK\1\2" + struct.pack("<H", 20) + common +
                      struct.pack("<HHHII", 0, 0, 0, 0, len(body)) + name)
        body += b"PK\3\4" + common + name + packed
    end = b"PK\5\6" + struct.pack("<HHHHIIH", 0, 0, len(entries), len(entries),
                                  len(directory), len(body), len(comment))
    return body + directory + end + comment


def write(folder, name, data):
    path = os.path.join(HERE, "corpus", folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


rgba = png(8, 8, 8, 6, rows_of(8, 32, 1))
write("png_fuzz", "rgba8.png", rgba)
write("png_fuzz", "rgb16.png", png(5, 3, 16, 2, rows_of(3, 30, 2)))
write("png_fuzz", "grey2.png", png(9, 4, 2, 0, rows_of(4, 3, 3), chunk(b"tRNS", b"\0\1")))
write("png_fuzz", "palette4.png", png(7, 5, 4, 3, rows_of(5, 4, 4),
                                      chunk(b"PLTE", bytes(range(30))) + chunk(b"tRNS", b"\0\x80")))
write("png_fuzz", "grey_alpha16.png", png(3, 3, 16, 4, rows_of(3, 12, 5), bad_crc=True))
write("png_fuzz", "interlaced.png", png(4, 4, 8, 6, rows_of(4, 16, 6), interlace=1))
write("png_fuzz", "cut.png", rgba[:len(rgba) - 20])
write("png_fuzz", "short_data.png", png(8, 9, 8, 6, rows_of(8, 32, 1)))

files = [(b"readme.txt", b"hello", 0), (b"romfs/", b"", 0),
         (b"romfs/data.bin", bytes(range(256)) * 8, 8), (b"empty", b"", 8)]
good = zip_file(files, b"a comment")
write("zip_fuzz", "mod.zip", good)
write("zip_fuzz", "climbs.zip", zip_file([(b"../x", b"bad", 0), (b"a\\..\\b", b"bad", 8),
                                          (b"C:x", b"bad", 0), (b"ok/./y", b"fine", 8)]))
write("zip_fuzz", "empty.zip", zip_file([]))
write("zip_fuzz", "cut.zip", good[:len(good) // 2] + good[-22 - 9:])
write("zip_fuzz", "method12.zip", zip_file([(b"x", b"data", 12)]))


def service_seed(interface, command, raw=b"", x=(), a=(), b=(), c=(), fill=b""):
    """One request of the services target: buffers are (size, contents) pairs."""
    counts = len(x) | len(a) << 2 | len(b) << 4 | len(c) << 6
    head = struct.pack("<BHBB", interface, command, len(raw), counts)
    sizes = b"".join(struct.pack("<H", size) for size, _ in (*x, *a, *b, *c))
    contents = b"".join(data.ljust(size, b"\0")[:size] for size, data in (*x, *a, *b, *c))
    return head + sizes + raw + contents + fill


# The interfaces of the target's table, by index, with the commands each serves.
SERVICE_COMMANDS = {
    0: [0, 1, 2, 3, 4, 5, 50, 51, 100, 101, 131, 141, 150, 9], 1: [0, 1, 10, 11, 2], 2: [0, 1, 2],
    3: [0, 1], 4: [0, 1, 2, 3, 4, 10, 11, 20, 1000, 7], 5: [0, 1, 5, 6, 8, 9, 13, 60, 61, 2],
    6: [9, 40, 69, 1], 7: [1, 0], 8: [0, 5], 9: [1, 20, 21, 23, 26, 40, 130, 140, 2],
    10: [0, 1], 11: [0, 10, 11, 3], 12: [0, 1, 2], 13: [0, 1], 14: [0, 1], 15: [0, 1],
    16: [0, 40, 101, 106, 121, 129, 200, 201, 206, 7], 17: [0, 1], 18: [0], 19: [0, 1, 2, 3, 4, 5, 6, 8, 9],
    20: [3, 4, 23, 1], 21: [0, 1, 2], 22: [1018, 1031, 1032, 1035, 1], 23: [2, 3, 5, 8, 1],
    24: [0, 1, 2, 3, 4, 5, 20, 100, 101, 9], 25: [0, 2, 1], 26: [0, 1], 27: [0, 100, 101, 201, 5],
    28: [0, 1],
}
packet = bytes(24) + bytes([2, 5]) + b"hello" + bytes([4, 3]) + b"abc"
for interface, commands in SERVICE_COMMANDS.items():
    for command in commands:
        full = service_seed(interface, command, struct.pack("<IIQQ", 2, 1, 0, 0),
                            x=[(32, packet)], a=[(len(packet), packet)], b=[(136, b"")], c=[(8, b"")])
        write("services_fuzz", f"{interface:02d}_{command}_full", full)
        write("services_fuzz", f"{interface:02d}_{command}_bare", service_seed(interface, command))
write("services_fuzz", "lm_type_byte_last", service_seed(15, 0, a=[(27, packet[:26] + b"\2")]))
write("services_fuzz", "lm_field_past_end", service_seed(15, 0, a=[(40, bytes(24) + bytes([2, 200]) + b"x" * 14)]))
write("services_fuzz", "storage_read_128", service_seed(11, 11, struct.pack("<Q", 128), b=[(16, b"")]))
write("services_fuzz", "storage_read_huge", service_seed(11, 11, struct.pack("<Q", 2**64 - 8), b=[(16, b"")]))
write("services_fuzz", "storage_write_edge", service_seed(11, 10, struct.pack("<Q", 130), a=[(16, b"\x5a" * 16)]))
write("services_fuzz", "user_list_12", service_seed(0, 2, b=[(12, b"")]))
write("services_fuzz", "user_list_empty_b", service_seed(0, 2, b=[(0, b"")], c=[(16, b"")]))
write("services_fuzz", "vibration_3_2", service_seed(16, 206, a=[(12, bytes(12)), (32, bytes(32))]))
write("services_fuzz", "vibration_short", service_seed(16, 201, bytes(16)))
write("services_fuzz", "tz_huge_time", service_seed(27, 100, struct.pack("<Q", 2**63 - 1)))
write("services_fuzz", "tz_negative_time", service_seed(27, 101, struct.pack("<q", -2**62)))
write("services_fuzz", "tz_201_short_c", service_seed(27, 201, struct.pack("<HBBBBB", 2020, 2, 29, 1, 2, 3), c=[(4, b"")]))
write("services_fuzz", "tz_201_no_buffer", service_seed(27, 201, struct.pack("<HBBBBB", 1969, 13, 40, 99, 99, 99)))
write("services_fuzz", "set_codes_40", service_seed(19, 1, b=[(40, b"")]))
write("services_fuzz", "set_index_past", service_seed(19, 2, struct.pack("<I", 0xFFFFFFFF)))
write("services_fuzz", "firmware_short", service_seed(20, 3, b=[(255, b"")]))


def audren_update(first, voices=1, mixes=1, magic=False, splitters=False, sinks=1, lie=None):
    """An update request for the audio renderer fuzz target; the first byte picks its renderer."""
    pools = struct.pack("<16xI12x", 4)
    channel = struct.pack("<I24f", 0, *([1.0] + [0.0] * 23)) + b"\1" + bytes(11)
    voice = bytearray(368)
    struct.pack_into("<BBBBI", voice, 8, 1, 1, 0, 2, 48000)
    struct.pack_into("<Iff", voice, 0x18, 1, 1.0, 1.0)
    struct.pack_into("<I", voice, 0x3C, 1)
    struct.pack_into("<iI", voice, 0x58, 0, 0xFFFFFFFF)
    struct.pack_into("<QQiiBBB", voice, 0x60, 0x7240000000, 200, 0, 100, 1, 0, 0)
    split = b""
    if splitters:
        split = b"SNDH" + struct.pack("<II20x", 1, 2)
        split += b"SNDI" + struct.pack("<I4xI", 0, 2) + struct.pack("<II", 0, 1)
        for d in range(2):
            split += b"SNDD" + struct.pack("<I24fiB3x", d, *([1.0] * 24), 0, 1)
    mix = bytearray(2352)
    struct.pack_into("<f4xIBxxxi", mix, 0, 1.0, 2, 1, 0)
    struct.pack_into("<ii", mix, 0x924, -1, -1)
    mix_section = (struct.pack("<II24x", 0xCAFEBABE, mixes) if magic else b"") + bytes(mix) * mixes
    sink = bytearray(320)
    sink[0], sink[1] = 1, 1
    struct.pack_into("<I6B", sink, 0x120, 2, 0, 1, 0, 0, 0, 0)
    body = pools + channel + bytes(voice) * voices + split + mix_section + bytes(sink) * sinks
    header = bytearray(64)
    struct.pack_into("<9I", header, 0, 0x38564552, 0, len(pools), 368 * voices, len(channel), 0,
                     len(mix_section), 320 * sinks, 0)
    struct.pack_into("<I", header, 0x3C, 64 + len(body))
    if lie:
        struct.pack_into("<I", header, lie[0], lie[1])
    return bytes([first]) + bytes(header) + body


write("audren_fuzz", "one_voice", audren_update(0))
write("audren_fuzz", "magic_mixes", audren_update(0, mixes=3, magic=True))
write("audren_fuzz", "revision_6", audren_update(1, mixes=2, magic=True))
write("audren_fuzz", "splitters", audren_update(0, voices=2, splitters=True))
write("audren_fuzz", "voice_size_lies", audren_update(0, lie=(0x0C, 0x7FFFFFFF)))
write("audren_fuzz", "total_lies", audren_update(1, lie=(0x3C, 0xFFFFFFF0)))
