#!/usr/bin/env python3
"""The Wine tests' registration against stand-in drivers: every test a driver lists
becomes a CTest test of its own (a new one included, with nothing else to change), with
its filter, time-out, fixture and lock; a driver that is missing, fails or lists nothing
leaves one failing test instead of an empty suite.

Usage: check_registration.py CTEST CMAKE REGISTER_SCRIPT
"""
import json
import os
import subprocess
import sys
import tempfile

CTEST, CMAKE, REGISTER = sys.argv[1:4]

LISTING = """WineCli.
  UpgradesTheVirtualDevice
  PortNamesTable
WineAddedLater.
  IsRegisteredWithoutAList
  DISABLED_IsLeftOut
Moments/WineHeld.
  AtEveryMoment/0  # GetParam() = 1
  AtEveryMoment/1  # GetParam() = 2
WineTyped/0.  # TypeParam = int
  Works
"""


def registered(folder, driver):
    """The tests ctest reads from a tree whose only tests are the driver's."""
    with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
        f.write(f"""set(WINE_CMAKE [=[{CMAKE}]=])
set(WINE_DRIVER [=[{driver}]=])
set(WINE_ENV [=[WINEDEBUG=-all]=] [=[DISPLAY=]=])
set(WINE_TIMEOUT 120)
set(WINE_FIXTURE wine_prefix)
include([=[{REGISTER}]=])
""")
    shown = subprocess.run([CTEST, "--show-only=json-v1"], cwd=folder, capture_output=True,
                           text=True, timeout=60, check=True)
    tests = {}
    for test in json.loads(shown.stdout)["tests"]:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        tests[test["name"]] = (test["command"], properties)
    return tests


def stand_in(folder, body):
    path = os.path.join(folder, "driver.sh")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def check_listed(folder):
    listing = os.path.join(folder, "listing.txt")
    with open(listing, "w") as f:
        f.write(LISTING)
    driver = stand_in(folder, f'[ "$1" = --gtest_list_tests ] || exit 9\ncat "{listing}"\n')
    tests = registered(folder, driver)
    expected = {"WineCli.UpgradesTheVirtualDevice", "WineCli.PortNamesTable",
                "WineAddedLater.IsRegisteredWithoutAList", "Moments/WineHeld.AtEveryMoment/0",
                "Moments/WineHeld.AtEveryMoment/1", "WineTyped/0.Works"}
    assert set(tests) == expected, sorted(tests)
    for name, (command, properties) in tests.items():
        assert os.path.realpath(command[0]) == os.path.realpath(CMAKE), command
        assert command[1:] == ["-E", "env", "WINEDEBUG=-all", "DISPLAY=", driver,
                               f"--gtest_filter={name}"], command
        assert properties["TIMEOUT"] == 120, properties
        assert properties["FIXTURES_REQUIRED"] == ["wine_prefix"], properties
        assert properties["RESOURCE_LOCK"] == ["wine_prefix"], properties
        assert properties["LABELS"] == ["windows"], properties


def check_not_listed(folder, body, why):
    driver = stand_in(folder, body) if body is not None else os.path.join(folder, "absent")
    tests = registered(folder, driver)
    assert list(tests) == ["WineTestList"], (why, sorted(tests))
    assert tests["WineTestList"][1]["TIMEOUT"] > 0, why
    ran = subprocess.run([CTEST, "--output-on-failure"], cwd=folder, capture_output=True,
                         text=True, timeout=120)
    assert ran.returncode != 0, (why, ran.stdout)
    assert "named no test" in ran.stdout, (why, ran.stdout)


def main():
    with tempfile.TemporaryDirectory() as folder:
        check_listed(folder)
    for body, why in ((None, "missing driver"), ("exit 3\n", "failing listing"),
                      ("exit 0\n", "empty listing")):
        with tempfile.TemporaryDirectory() as folder:
            check_not_listed(folder, body, why)
    print("registration: ok")


if __name__ == "__main__":
    main()
