/*
 * Moves the proxy values between the settings file and one record, with the password unscrambled
 * on the way in and scrambled on the way out.
 */
#include "app/ProxySettings.h"

#include "app/UDF/tools.h"
#include "platform/SysUtils.h"

namespace tasklore {

namespace pl = quill::platform;

TProxySettings ReadProxySettings(std::u16string_view aIniFileName)
{
  TProxySettings settings;
  settings.Server = ReadIniString(kProxySection, u"Proxy-Server", u"", aIniFileName);
  settings.Port = ReadIniString(kProxySection, u"Proxy-Port", u"", aIniFileName);
  settings.User = ReadIniString(kProxySection, u"Benutzername", u"", aIniFileName);
  std::u16string stored = ReadIniString(kProxySection, u"passwort", u"", aIniFileName);
  // ReadPassword in app/Settings.cpp does not trim, but here the blank stored for an empty
  // password must come back as an empty text.
  if (!stored.empty())
    settings.Password = pl::Trim(UnscrambleText(stored));
  return settings;
}

void WriteProxySettings(std::u16string_view aIniFileName, const TProxySettings& aSettings)
{
  // Each value is written by its own call, so an error partway leaves the earlier values stored.
  WriteIniString(kProxySection, u"Proxy-Server", aSettings.Server, aIniFileName);
  WriteIniString(kProxySection, u"Proxy-Port", aSettings.Port, aIniFileName);
  WriteIniString(kProxySection, u"Benutzername", aSettings.User, aIniFileName);
  WriteIniString(kProxySection, u"passwort", ScrambleText(aSettings.Password), aIniFileName);
}

}  // namespace tasklore
