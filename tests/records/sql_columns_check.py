#!/usr/bin/python3
"""Checks that each shipped SQL file's table has a column for every top-level property of
the result record's JSON Schema, plus upgrade_id (the key), station, tags and record (the
whole record), and nothing else; and that upgrade_id is the primary key.

Usage: sql_columns_check.py SCHEMA SQLFILE...
"""
import json
import re
import sys

EXTRA = {"upgrade_id", "station", "tags", "record"}


def columns(sql):
    body = re.search(r"CREATE TABLE\s+vantor2_results\s*\((.*?)\n\);", sql, re.S | re.I)
    if not body:
        return None, None
    names, key = [], None
    for line in body.group(1).splitlines():
        line = line.strip().rstrip(",")
        if not line or line.startswith("--"):
            continue
        name = line.split()[0]
        names.append(name)
        if "PRIMARY KEY" in line.upper():
            key = name
    return names, key


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    wanted = set(schema["properties"]) | EXTRA
    faults = []
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            names, key = columns(f.read())
        if names is None:
            faults.append(f"{path}: no CREATE TABLE vantor2_results")
            continue
        if len(names) != len(set(names)):
            faults.append(f"{path}: a column twice")
        for missing in sorted(wanted - set(names)):
            faults.append(f"{path}: no column {missing}")
        for extra in sorted(set(names) - wanted):
            faults.append(f"{path}: column {extra} is no field of the record")
        if key != "upgrade_id":
            faults.append(f"{path}: the primary key is {key}, not upgrade_id")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
