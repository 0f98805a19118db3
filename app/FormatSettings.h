// The application's format settings. As the engine's host, Tasklore fills the
// process's TFormatSettings (platform::DefaultFormatSettings()) once at start
// from the user's locale; this is the only place that reads the system
// locale. Filters, the CSV files, the e-mail text and the dataset layer's
// filter parser (its date literals) all read that one object, so a date or
// number is written and read the same way everywhere.
#pragma once

class QLocale;

namespace tasklore {

// Fills platform::DefaultFormatSettings() from aLocale: the decimal and
// thousand separators, and the short date format in the locale's order of
// day, month and year with its date separator, the year always with four
// digits (German: "dd.MM.yyyy", "." between the parts, decimal ",").
void LoadFormatSettings(const QLocale& aLocale);
// LoadFormatSettings(QLocale::system()); called once at start.
void LoadSystemFormatSettings();

}  // namespace tasklore
