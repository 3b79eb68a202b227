// The upgrade: the wake-up half (ten wake-up lines 300 ms apart, start timer armed) and
// the programming half (version check, erase pass, program-memory pass, data-EEPROM
// pass, success text, closing request). Everything reports through the view set with
// SetUpgradeView and runs on the caller's thread.
#pragma once

#include "upgrade_view.h"

// The view the sequence reports to; set by the window or the console before any of the
// routines below runs.
void SetUpgradeView(UpgradeView *view);
UpgradeView *CurrentUpgradeView();

// Status texts, exactly as the window shows them.
inline constexpr const char *ProgrammingText = "Programming            ";  // 12 blanks
inline constexpr const char *ProgrammingErrorText = "Programming error";
inline constexpr const char *ProgrammingSuccessText = "Programming Succesfull";

// Mode 0: the wake-up half, returns 0. Mode 1: the programming half, returns 0 when it
// stops on a failure, else the result of SendFinish.
int RunUpgrade(int mode);
// Each returns 0 when complete, -1 after a failure it has already shown.
int ErasePass();
int WriteProgramPass();
int WriteEepromPass();
void ShowProgrammingError();

// Bodies of the window's handlers, shared with the console front end.
void OnUpgradeButton();       // "Upgrade software" pressed (Button2Click)
void OnStartTimer();          // the start timer expired (Timer1Timer)
void OnProgramPassButton();   // the hidden program-pass button (Button1Click)
