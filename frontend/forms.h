// The program's five windows, created in the order the program has always
// used and kept for its whole life; destroyed in reverse, so the progress
// dialog goes first and can still tell a running converter to stop.
#pragma once

#include "About.h"
#include "PleaseWait.h"
#include "Results.h"
#include "Settings.h"
#include "pagefront.h"

struct Forms {
  Forms();

  TPageGen PageGen;
  TSettingsDlg SettingsDlg;
  TAboutBox AboutBox;
  TResultsDlg ResultsDlg;
  TWaitDlg WaitDlg;
};
