// What every benchmark under Wine sets up before its first Wine program: the environment
// that points Wine at the Windows build's prefix and programs (quiet, without the .NET and
// HTML add-ons), and the prefix itself, made once.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/wine/wine_support.h"

// `buildWin` is the Windows build's folder; its prefix is `buildWin`/wine-prefix. False,
// having said why, when the prefix cannot be made. Needs VANTOR2_MAKE_PREFIX, the prefix
// script's path.
inline bool SetUpWineBench(const std::string &buildWin) {
  const std::string prefix = buildWin + "/wine-prefix";
  setenv("WINEPREFIX", prefix.c_str(), 1);
  setenv("WINEDEBUG", "-all", 1);
  setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
  unsetenv("WAYLAND_DISPLAY");
  if (winetest::Env("VANTOR2_WINE").empty()) setenv("VANTOR2_WINE", "/usr/lib/wine/wine64", 1);
  if (winetest::Env("VANTOR2_WINESERVER").empty()) setenv("VANTOR2_WINESERVER", "/usr/lib/wine/wineserver", 1);
  setenv("VANTOR2_WIN_CLI", (buildWin + "/cli/vantor2-cli.exe").c_str(), 1);
  struct stat st {};
  if (stat((prefix + "/system.reg").c_str(), &st) == 0) return true;
  std::printf("making the Wine prefix %s\n", prefix.c_str());
  if (winetest::RunProgram(VANTOR2_MAKE_PREFIX, {prefix}).exitCode == 0) return true;
  std::fprintf(stderr, "cannot make the Wine prefix\n");
  return false;
}
