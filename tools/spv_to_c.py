#!/usr/bin/env python3
"""Writes SPIR-V files as C arrays of 32-bit words: spv_to_c.py OUT.h FILE.spv...
Each array is named after its file (demo_<name>), with demo_<name>_size in bytes."""
import os
import struct
import sys


def main():
    out, files = sys.argv[1], sys.argv[2:]
    lines = ["/* Written by tools/spv_to_c.py from the demo's shaders. */", "#include <stdint.h>", ""]
    for path in files:
        data = open(path, "rb").read()
        if len(data) % 4:
            sys.exit(f"{path}: not whole 32-bit words")
        name = "demo_" + os.path.splitext(os.path.basename(path))[0]
        words = struct.unpack(f"<{len(data) // 4}I", data)
        lines.append(f"static const uint32_t {name}[{len(words)}] = {{")
        for i in range(0, len(words), 8):
            lines.append("    " + ", ".join(f"0x{w:08x}u" for w in words[i:i + 8]) + ",")
        lines.append("};")
        lines.append(f"#define {name}_size {len(data)}u")
        lines.append("")
    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    open(out, "w").write("\n".join(lines))


if __name__ == "__main__":
    main()
