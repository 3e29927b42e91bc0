// Creating the program's windows.  Owns them through Forms.
#include "forms.h"

Forms::Forms()
    : ResultsDlg([this] { return PageGen.outputFolder(); }), WaitDlg(ResultsDlg) {
  PageGen.setDialogs(&SettingsDlg, &AboutBox, &ResultsDlg, &WaitDlg);
}
