#!/usr/bin/env python3
"""Compares the Python client's copy of the protocol facts with a JSON file of facts.

    check_facts.py FACTS.json

FACTS.json is what the session program's facts dumper prints (one object, a name
for each fact). Prints one line per difference: a fact the copy lacks, a fact the
file lacks, a value that differs. Status 0 when they agree, 1 otherwise.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qorvel.protocol import facts  # noqa: E402


def canonical(value: object) -> str:
    return json.dumps(value, sort_keys=True)


def differences(copy: dict, stated: dict) -> list:
    found = []
    for name in sorted(set(copy) | set(stated)):
        if name not in copy:
            found.append(f"{name}: missing from the Python client's copy")
        elif name not in stated:
            found.append(f"{name}: the Python client has it, the facts file does not")
        elif canonical(copy[name]) != canonical(stated[name]):
            found.append(
                f"{name}: the Python client has {canonical(copy[name])}, "
                f"the facts file {canonical(stated[name])}"
            )
    return found


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: check_facts.py FACTS.json", file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], encoding="utf-8") as file:
            stated = json.load(file)
    except (OSError, ValueError) as error:
        print(f"check_facts: {sys.argv[1]}: {error}", file=sys.stderr)
        return 1
    found = differences(facts(), stated)
    for line in found:
        print(f"check_facts: {line}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
