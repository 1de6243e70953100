#!/usr/bin/python3
"""Fails when a file of src/ includes a folder above its own, or one outside its layer's reach.

The folders of src/ stand in layers; each includes only the layers below it (docs/development.md
shows the floor plan). Run from anywhere: tools/check_layers.py [SOURCE_DIR].
"""
import pathlib
import re
import sys

# Bottom to top. A folder may include itself and any folder listed before it.
LAYERS = ["wire", "proc", "data", "store", "convert", "conn", "stats", "command", "ctrl", "app"]
# The MQTT layer's headers: only conn/ talks to it.
MQTT_HEADERS = re.compile(r'#include\s+"(mqttif[^"]*\.h)"')
INCLUDE = re.compile(r'#include\s+"([^"/]+)/[^"]+"')


def problems(src: pathlib.Path):
    rank = {name: i for i, name in enumerate(LAYERS)}
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        rel = path.relative_to(src)
        if len(rel.parts) < 2:
            found.append(f"{rel}: a file outside every layer folder")
            continue
        own = rel.parts[0]
        if own not in rank:
            found.append(f"{rel}: folder {own}/ is not in the layer order")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            included = INCLUDE.search(line)
            if included and included.group(1) in rank and rank[included.group(1)] > rank[own]:
                found.append(f"{rel}:{number}: {own}/ includes {included.group(1)}/, a layer above it")
            mqtt = MQTT_HEADERS.search(line)
            if mqtt and own != "conn":
                found.append(f"{rel}:{number}: {own}/ includes the MQTT layer's {mqtt.group(1)}; only conn/ may")
    return found


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    found = problems(root / "src")
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layer order {' < '.join(LAYERS)}")
        return 1
    print("layers in order: " + " < ".join(LAYERS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
