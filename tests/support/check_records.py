#!/usr/bin/python3
"""Checks vantor2-cli's JSON lines the way a reader of them would.

Usage: check_records.py SCHEMA FILE [--all-results]

Every line of FILE must be a JSON object (python's json module, not the tool's own
reader); every object whose "event" is "result" must validate against SCHEMA, the result
record's JSON Schema, with Debian's python3-jsonschema. With --all-results every line
must be a result record (a --log file). Prints each fault and exits 1 when there is one.
"""
import json
import sys

import jsonschema


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    only_results = len(sys.argv) == 4 and sys.argv[3] == "--all-results"
    faults = []
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        faults.append("the last line has no line end (a torn or unfinished record)")
    for number, raw in enumerate(data.splitlines(), 1):
        try:
            obj = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as error:
            faults.append(f"line {number}: not JSON ({error}): {raw[:200]!r}")
            continue
        if not isinstance(obj, dict):
            faults.append(f"line {number}: not an object")
            continue
        if obj.get("event") != "result":
            if only_results:
                faults.append(f"line {number}: not a result record: {raw[:200]!r}")
            continue
        for error in sorted(validator.iter_errors(obj), key=lambda e: list(e.path)):
            where = "/".join(str(p) for p in error.path) or "(record)"
            faults.append(f"line {number}: {where}: {error.message}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
