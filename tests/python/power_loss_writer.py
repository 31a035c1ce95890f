"""The writes whose outcome test_power_loss checks after a simulated power loss: run as its own
process, so that nothing of them stays in the test's process.

    power_loss_writer.py CONFIG old|new

`old` stores the texts that the names hold before; `new` overwrites one whole, writes a range
of another and makes a new file. Either prints the stored texts (read back) as JSON."""

import json
import sys

LINE_COUNT = 512  # 32-byte lines: 16 KiB per text


def text(tag):
    return "".join(f"{tag} line {i:05d} ".ljust(31, ".") + "\n" for i in range(LINE_COUNT))


OVERWRITTEN = "overwritten.txt"
RANGED = "ranged.txt"
FRESH = "fresh.txt"
RANGE = "100-400"


def main(config, step):
    from velmora import Workspace

    ws = Workspace(config)
    if step == "old":
        ws.write(OVERWRITTEN, text("old"), created_by="power", desc="before")
        ws.write(RANGED, text("old"), created_by="power", desc="before")
        names = [OVERWRITTEN, RANGED]
    else:
        ws.write(OVERWRITTEN, text("new"), created_by="power", desc="overwrite")
        ws.write(RANGED, text("mid")[: 32 * 200], ranges=RANGE, created_by="power", desc="range")
        ws.write(FRESH, text("new"), created_by="power", desc="new file")
        names = [OVERWRITTEN, RANGED, FRESH]
    print(json.dumps({name: ws.read(name) for name in names}))


if __name__ == "__main__":
    main(*sys.argv[1:])
