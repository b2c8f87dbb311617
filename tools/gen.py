#!/usr/bin/env python3
"""Stands in for the outside generator: translates one guest module into C files.

    gen.py MODULE MODULE_FILE BASE OUT_DIR [--hle HLE_SYMBOLS]

Writes OUT_DIR/MODULE_NNN.c in index order, then OUT_DIR/MODULE_table.c, prints
": progress DONE/TOTAL files N" after each finished file, and exits with 0.

The demo title's modules (known by their build ids) give the demo's game code: its
hand-written bodies under demo/game, the main module's table file holding the
library's tables. Any other module gives small synthetic files. Switches, for tests
of the builder:
  QUILLGEN_STANDIN_FILES     synthetic files to write (default 3)
  QUILLGEN_STANDIN_FUNCS     functions per synthetic file, "N" or "N,N,..." (default 2)
  QUILLGEN_STANDIN_DELAY     seconds to wait before each file
  QUILLGEN_STANDIN_FAIL      a module name: fail after its first file
  QUILLGEN_STANDIN_HANG      a module name: never finish
  QUILLGEN_STANDIN_PIDS      a file to append this process's id to
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import quillgen_standin as standin  # noqa: E402

DEMO_IDS = {b"QUILLRUN2-DEMO-MAIN": "main", b"QUILLRUN2-DEMO-SDK": "sdk"}


def demo_module(path):
    try:
        with open(path, "rb") as f:
            head = f.read(96)
    except OSError:
        return None
    if len(head) < 96 or head[:4] != b"NSO0":
        return None
    for tag, name in DEMO_IDS.items():
        if head[72:72 + len(tag)] == tag:
            return name
    return None


def progress(done, total, files):
    print(f"{os.path.basename(sys.argv[0])}: progress {done}/{total} files {files}", flush=True)


def pause(module):
    delay = float(os.environ.get("QUILLGEN_STANDIN_DELAY", "0") or 0)
    if delay > 0:
        time.sleep(delay)
    if os.environ.get("QUILLGEN_STANDIN_HANG") == module:
        while True:
            time.sleep(60)


def write_files(module, out, files, total_functions):
    """files: [(text, functions)]; table: the table file's text."""
    done = 0
    for i, (text, count) in enumerate(files):
        pause(module)
        standin.write(os.path.join(out, f"{module}_{i:03d}.c"), text)
        done += count
        progress(done, total_functions, i + 1)
        if os.environ.get("QUILLGEN_STANDIN_FAIL") == module:
            print(f"error: {module} could not be translated past file {i}", flush=True)
            sys.exit(3)


# The same list, in the same order, as demo/shaders.cmake.
DEMO_SHADERS = ["triangle.vert", "two_outputs.frag", "member_stride.spvasm", "screen.vert", "colour.frag", "thin.vert",
                "world.vert", "textured.frag"]


def demo_shaders(out):
    """demo_shaders.h: the demo's shaders as C arrays, as the game's data holds them."""
    with tempfile.TemporaryDirectory() as tmp:
        spv = []
        for shader in DEMO_SHADERS:
            source = os.path.join(TREE, "demo", "shaders", shader)
            target = os.path.join(tmp, shader.replace(".", "_") + ".spv")
            if shader.endswith(".spvasm"):
                cmd = [shutil.which("spirv-as") or "spirv-as", "--target-env", "vulkan1.1", source, "-o", target]
            else:
                cmd = [shutil.which("glslc") or "glslc", "--target-env=vulkan1.1", source, "-o", target]
            subprocess.run(cmd, check=True)
            spv.append(target)
        subprocess.run([sys.executable, os.path.join(HERE, "spv_to_c.py"), os.path.join(out, "demo_shaders.h")] + spv,
                       check=True)


def demo(module, out):
    modules = standin.read_functions(os.path.join(TREE, "demo", "functions.txt"))
    bodies = os.path.join(TREE, "demo", "game")
    standin.write_header(modules, out)
    demo_shaders(out)
    names = sorted(n for n in os.listdir(bodies) if n.endswith((".c", ".h")))
    for name in names:
        if name.endswith(".h"):
            with open(os.path.join(bodies, name), encoding="utf-8") as f:
                standin.write(os.path.join(out, name), f.read())
    mine = [n for n in names if n.endswith(".c") and (n == "sdk.c") == (module == "sdk")]
    files = []
    for name in mine:
        with open(os.path.join(bodies, name), encoding="utf-8") as f:
            files.append((f.read(), 1))
    write_files(module, out, files, len(files))
    if module == "main":
        standin.write_tables(modules, out)
        os.replace(os.path.join(out, "quillgame_tables.c"), os.path.join(out, "main_table.c"))
    else:
        standin.write(os.path.join(out, "sdk_table.c"), "/* The sdk module's functions are in the main table. */\n"
                      "typedef int quillgen_sdk_table_unused;\n")


def synthetic(module, out):
    n = int(os.environ.get("QUILLGEN_STANDIN_FILES", "3"))
    spec = os.environ.get("QUILLGEN_STANDIN_FUNCS", "2").split(",")
    counts = [int(spec[min(i, len(spec) - 1)]) for i in range(n)]
    files = []
    for i, count in enumerate(counts):
        lines = [f"/* {module} file {i} */\n"]
        for k in range(count):
            lines.append(f"int qg_{module}_{i}_{k}(int x) {{ return x * {k + 3} + {i}; }}\n")
        files.append(("".join(lines), count))
    write_files(module, out, files, sum(counts))
    standin.write(os.path.join(out, f"{module}_table.c"), f"int qg_{module}_table = {n};\n")


def main():
    args = sys.argv[1:]
    hle = None
    if "--hle" in args:
        at = args.index("--hle")
        if at + 1 >= len(args):
            sys.exit("gen.py: --hle needs the symbols file")
        hle = args[at + 1]
        del args[at:at + 2]
    if len(args) != 4:
        sys.exit("usage: gen.py MODULE MODULE_FILE BASE OUT_DIR [--hle HLE_SYMBOLS]")
    module, module_file, base, out = args
    try:
        int(base, 16)
    except ValueError:
        sys.exit(f"gen.py: bad base address {base}")
    if not os.path.isfile(module_file):
        sys.exit(f"gen.py: can't read {module_file}")
    if hle is not None and not os.path.isfile(hle):
        sys.exit(f"gen.py: can't read {hle}")
    pids = os.environ.get("QUILLGEN_STANDIN_PIDS")
    if pids:
        with open(pids, "a") as f:
            f.write(f"{os.getpid()}\n")
    os.makedirs(out, exist_ok=True)
    if demo_module(module_file) == module:
        demo(module, out)
    else:
        synthetic(module, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
