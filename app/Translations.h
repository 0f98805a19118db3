// The standard buttons and dialogs of Qt (Yes/No, OK/Cancel, the file and
// print dialogs) speak German like the rest of the program: Qt's own German
// translation catalogue from Qt's translations folder (Debian's
// qt6-translations-l10n) is installed into the application, and German is the
// default locale of every widget (month and weekday names of the calendar).
#pragma once

class QTranslator;

namespace tasklore {

// Installs the German catalogue of Qt's base module into the running
// application and makes German (Germany) the default locale. Answers the
// installed translator, owned by the application (deleting it removes it),
// or nullptr when the catalogue is not installed on the machine; the
// dialogs then stay in Qt's English.
QTranslator* InstallQtGermanTranslations();

}  // namespace tasklore
