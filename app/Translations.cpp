/*
 * Makes German the default locale and loads Qt's base catalogue into a translator owned by the
 * application object.
 */
#include "app/Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace tasklore {

QTranslator* InstallQtGermanTranslations()
{
  const QLocale german(QLocale::German, QLocale::Germany);
  // Done before the check below, so the locale changes even without an application object.
  QLocale::setDefault(german);
  if (!QCoreApplication::instance())
    return nullptr;
  auto* translator = new QTranslator(QCoreApplication::instance());
  // "qtbase_de" holds the texts of Widgets and Print Support.
  if (!translator->load(german, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator)) {
    // Otherwise the useless translator would live as long as its parent.
    delete translator;
    return nullptr;
  }
  return translator;
}

}  // namespace tasklore
