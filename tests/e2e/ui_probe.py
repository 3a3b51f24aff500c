#!/usr/bin/python3
"""Reads a running program's widget tree through the desktop accessibility bus (AT-SPI).

  ui_probe.py ready       brings the accessibility bus and registry up, so a program started
                          afterwards registers with it
  ui_probe.py tree PID    prints the tree of the application with that process id, one node per
                          line: depth, role, name, x, y, width, height, showing (1/0), tab-separated;
                          screen coordinates. Exits 3 when no such application is registered.
"""

import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def clean(text):
    return (text or "").replace("\t", " ").replace("\n", " ")


def walk(node, depth, out):
    try:
        role = node.get_role_name()
        name = node.get_name()
        box = node.get_extents(Atspi.CoordType.SCREEN)
        showing = node.get_state_set().contains(Atspi.StateType.SHOWING)
        count = node.get_child_count()
    except Exception:  # a widget that went away while we looked
        return
    out.append("\t".join([str(depth), clean(role), clean(name), str(box.x), str(box.y), str(box.width),
                          str(box.height), "1" if showing else "0"]))
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        if child is not None:
            walk(child, depth + 1, out)


def main(argv):
    desktop = Atspi.get_desktop(0)
    if len(argv) >= 2 and argv[1] == "ready":
        desktop.get_child_count()
        print("ready")
        return 0
    if len(argv) >= 3 and argv[1] == "tree":
        pid = int(argv[2])
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is None or app.get_process_id() != pid:
                    continue
            except Exception:
                continue
            out = []
            walk(app, 0, out)
            print("\n".join(out))
            return 0
        return 3
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
