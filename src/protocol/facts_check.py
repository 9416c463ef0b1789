"""Runs protocol_facts and checks that it prints one JSON object of facts:
numbers, strings, lists of strings and objects of numbers, keyed by the names in qorvel/protocol.h.

    python3 facts_check.py PROTOCOL_FACTS
"""

import json
import subprocess
import sys


def main():
    printed = subprocess.run([sys.argv[1]], check=True, capture_output=True, timeout=10).stdout
    facts = json.loads(printed)
    assert isinstance(facts, dict) and facts, "not an object of facts: %r" % facts
    for name, value in facts.items():
        assert name.isupper(), "not a constant's name: %r" % name
        plain = isinstance(value, (int, str)) and not isinstance(value, bool)
        listed = isinstance(value, list) and all(isinstance(v, str) for v in value)
        table = isinstance(value, dict) and all(
            isinstance(v, int) and not isinstance(v, bool) for v in value.values()
        )
        assert plain or listed or table, "%s: not a number, string, list or table: %r" % (
            name,
            value,
        )
    print("%d facts" % len(facts))


if __name__ == "__main__":
    main()
