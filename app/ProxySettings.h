// The proxy of the web update, kept in section "Proxy" of the settings file:
// "Proxy-Server", "Proxy-Port", "Benutzername" and "passwort", the last
// never in clear but scrambled (ScrambleText, app/UDF/tools.h). An empty
// password is stored as a single blank, the scrambled form of an empty text.
#pragma once

#include <string>
#include <string_view>

// kProxySection
#include "app/Settings.h"

namespace tasklore {

struct TProxySettings {
  std::u16string Server;
  std::u16string Port;
  std::u16string User;
  std::u16string Password;  // in clear
};

// Reads the four values (empty when missing). The password is read and,
// when the stored text is not empty, unscrambled; a stored single blank (an
// empty password) and blanks around the password give the password itself,
// without them, since scrambling trims what it stores.
TProxySettings ReadProxySettings(std::u16string_view aIniFileName);
// Writes "Proxy-Server", "Proxy-Port", "Benutzername" and the scrambled
// "passwort" in this order; raises the settings file's errors.
void WriteProxySettings(std::u16string_view aIniFileName, const TProxySettings& aSettings);

}  // namespace tasklore
