#!/usr/bin/python3
"""Fails when a file of src/ includes a folder above its own, or one outside its layer's reach.

The folders of src/ stand in layers; each includes only the layers below it in its own program's stack or the shared floors (docs/development.md
shows the floor plan). Run from anywhere: tools/check_layers.py [SOURCE_DIR].
"""
import pathlib
import re
import sys

# Bottom to top. The shared floors serve both programs; each program's own floors stand on them,
# and neither program's floors include the other's. A folder may include itself, the shared
# floors, and the floors listed before it in its own stack.
SHARED = ["wire", "proc", "data"]
STACKS = {
    "vppcmd": ["store", "convert", "conn", "stats", "command", "ctrl", "app"],
    "vpplogger": ["echonet", "modbus", "measure", "front", "loggerapp"],
}
# The MQTT layer's headers: only conn/ talks to it.
MQTT_HEADERS = re.compile(r'#include\s+"(mqttif[^"]*\.h)"')
INCLUDE = re.compile(r'#include\s+"([^"/]+)/[^"]+"')


def reach(folder):
    """The folders that `folder` may include, itself among them."""
    if folder in SHARED:
        return set(SHARED[: SHARED.index(folder) + 1])
    for floors in STACKS.values():
        if folder in floors:
            return set(SHARED) | set(floors[: floors.index(folder) + 1])
    return None


def problems(src: pathlib.Path):
    known = set(SHARED).union(*STACKS.values())
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        rel = path.relative_to(src)
        if len(rel.parts) < 2:
            found.append(f"{rel}: a file outside every layer folder")
            continue
        own = rel.parts[0]
        allowed = reach(own)
        if allowed is None:
            found.append(f"{rel}: folder {own}/ is not in the layer order")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            included = INCLUDE.search(line)
            if included and included.group(1) in known and included.group(1) not in allowed:
                found.append(f"{rel}:{number}: {own}/ includes {included.group(1)}/, beyond its reach")
            mqtt = MQTT_HEADERS.search(line)
            if mqtt and own != "conn":
                found.append(f"{rel}:{number}: {own}/ includes the MQTT layer's {mqtt.group(1)}; only conn/ may")
    return found


def plan():
    return "; ".join(f"{name}: {' < '.join(SHARED + floors)}" for name, floors in STACKS.items())


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    found = problems(root / "src")
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layer order ({plan()})")
        return 1
    print("layers in order: " + plan())
    return 0


if __name__ == "__main__":
    sys.exit(main())
