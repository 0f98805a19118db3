/*
 * Turns a TSmtpMail into a MIME message and sends it with libcurl in one blocking call.
 * SendSmtpMail splits the recipient text with ParseAddressList; the bare addresses form the
 * envelope, and the display forms go through HeaderAddress and EncodeHeaderText into the To
 * header. Line breaks have to be removed before text reaches a header line, which ParseAddressList
 * does itself and SendSmtpMail does for the sender and the subject. libcurl keeps pointers to the
 * two lists and the MIME tree, so their owners must live until the transfer ends.
 */
#include "app/mail/SmtpClient.h"

#include <curl/curl.h>

#include <ctime>
#include <memory>
#include <mutex>

namespace tasklore {

namespace pl = quill::platform;

namespace {

struct TCurlDeleter {
  void operator()(CURL* aCurl) const { curl_easy_cleanup(aCurl); }
  void operator()(curl_slist* aList) const { curl_slist_free_all(aList); }
  void operator()(curl_mime* aMime) const { curl_mime_free(aMime); }
};

void AppendToList(std::unique_ptr<curl_slist, TCurlDeleter>& aList, const std::string& aLine)
{
  // On failure curl_slist_append returns null and leaves the old list alone, so aList still owns
  // it when the throw unwinds.
  curl_slist* grown = curl_slist_append(aList.get(), aLine.c_str());
  if (!grown)
    throw ESmtpError(u"Out of memory");
  // A list that already has entries comes back with the same head pointer; reset without release
  // would free the list it is about to own.
  aList.release();
  aList.reset(grown);
}

// Accepts printable ASCII, 0x20 to 0x7E: a tab, a control character or an umlaut makes it false,
// while empty text counts as plain.
bool IsPlainHeaderText(std::u16string_view aText)
{
  for (char16_t c : aText)
    if (c < 0x20 || c > 0x7E)
      return false;
  return true;
}

std::string Base64(std::string_view aBytes)
{
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < aBytes.size(); i += 3) {
    uint32_t v = (uint8_t(aBytes[i]) << 16) | (uint8_t(aBytes[i + 1]) << 8) | uint8_t(aBytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. "Hi" (0x48 0x69) gives v = 0x486900, the six-bit values 18, 6
  // and 36, and so "SGk="; a single byte would end in two "=" signs.
  if (i < aBytes.size()) {
    uint32_t v = uint8_t(aBytes[i]) << 16;
    if (i + 1 < aBytes.size())
      v |= uint8_t(aBytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < aBytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// "Sat, 12 Dec 2026 14:25:00 +0000", independent of the process locale.
std::string MailDate()
{
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// An address as a header value: the bare address, or the display name
// (quoted, or as encoded words) followed by the address in angle brackets.
std::string HeaderAddress(const TMailAddress& aAddress)
{
  std::string address = pl::Utf16ToUtf8(aAddress.Address);
  if (aAddress.Display.empty())
    return address;
  std::string display;
  if (IsPlainHeaderText(aAddress.Display)) {
    display = "\"";
    for (char16_t c : aAddress.Display) {
      // Inside a quoted name these two characters need a backslash, or the quoted text would end
      // early.
      if (c == u'"' || c == u'\\')
        display += '\\';
      display += static_cast<char>(c);
    }
    display += '"';
  } else {
    display = EncodeHeaderText(aAddress.Display);
  }
  return display + " <" + address + ">";
}

std::string FileNameOf(std::u16string_view aPath)
{
  size_t slash = aPath.find_last_of(u'/');
  return pl::Utf16ToUtf8(slash == std::u16string_view::npos ? aPath : aPath.substr(slash + 1));
}

std::string ContentTypeOf(std::u16string_view aPath)
{
  // The last dot of the whole path counts: "Liste.PDF" becomes "pdf", while "a.b/liste" yields
  // "b/liste" and falls through to the general type.
  size_t dot = aPath.find_last_of(u'.');
  if (dot != std::u16string_view::npos) {
    std::u16string ext(aPath.substr(dot + 1));
    for (char16_t& c : ext)
      if (c >= u'A' && c <= u'Z')
        c = static_cast<char16_t>(c + 32);
    if (ext == u"pdf")
      return "application/pdf";
  }
  return "application/octet-stream";
}

}  // namespace

std::u16string StripLineBreaks(std::u16string_view aText)
{
  std::u16string out;
  out.reserve(aText.size());
  for (char16_t c : aText)
    if (c != u'\r' && c != u'\n')
      out += c;
  return out;
}

std::string EncodeHeaderText(std::u16string_view aText)
{
  if (IsPlainHeaderText(aText))
    return pl::Utf16ToUtf8(aText);
  // "=?UTF-8?B?" + 60 base64 characters + "?=" is 72 characters: 45 bytes
  // of UTF-8 per word, never splitting a character.
  std::string utf8 = pl::Utf16ToUtf8(aText);
  std::string out;
  size_t start = 0;
  while (start < utf8.size()) {
    size_t end = std::min(start + 45, utf8.size());
    // A byte of the form 10xxxxxx continues a character, so the cut moves back to that character's
    // start. Fifty "ü" are 100 bytes: byte 45 lies inside a character, the cut goes to 44, and the
    // words hold 44, 44 and 12 bytes.
    while (end < utf8.size() && end > start && (uint8_t(utf8[end]) & 0xC0) == 0x80)
      --end;
    // Mail readers drop the blank between two adjacent encoded words, so it adds no gap to the
    // text.
    if (!out.empty())
      out += ' ';
    out += "=?UTF-8?B?" + Base64(std::string_view(utf8).substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

std::vector<TMailAddress> ParseAddressList(std::u16string_view aList)
{
  std::vector<TMailAddress> result;
  std::u16string list = StripLineBreaks(aList);
  auto addEntry = [&](std::u16string_view aEntry) {
    std::u16string entry = pl::Trim(aEntry);
    if (entry.empty())
      return;
    TMailAddress address;
    // The last brackets of the entry count, and text after them is dropped. Without a proper pair
    // the whole entry is the address.
    size_t open = entry.rfind(u'<');
    size_t close = entry.rfind(u'>');
    if (open != std::u16string::npos && close != std::u16string::npos && close > open) {
      address.Address = pl::Trim(std::u16string_view(entry).substr(open + 1, close - open - 1));
      std::u16string display = pl::Trim(std::u16string_view(entry).substr(0, open));
      if (display.size() >= 2 && display.front() == u'"' && display.back() == u'"')
        display = display.substr(1, display.size() - 2);
      address.Display = display;
    } else {
      address.Address = entry;
    }
    if (!address.Address.empty())
      result.push_back(std::move(address));
  };
  // Separators count only outside quotes and brackets: "A, B" <c>; d splits once, at the
  // semicolon, into the display name A, B with address c and the bare address d.
  bool quoted = false;
  bool bracketed = false;
  size_t start = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    char16_t c = list[i];
    if (c == u'"' && !bracketed)
      quoted = !quoted;
    else if (c == u'<' && !quoted)
      bracketed = true;
    else if (c == u'>' && !quoted)
      bracketed = false;
    else if ((c == u',' || c == u';') && !quoted && !bracketed) {
      addEntry(std::u16string_view(list).substr(start, i - start));
      start = i + 1;
    }
  }
  addEntry(std::u16string_view(list).substr(start));
  return result;
}

void SendSmtpMail(const TSmtpMail& aMail)
{
  // libcurl's global set-up has to run once per process, before the first handle is made.
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
  if (!curl)
    throw ESmtpError(u"The mail client could not be started");
  CURL* c = curl.get();
  char errorText[CURL_ERROR_SIZE] = {};

  std::string url = "smtp://" + pl::Utf16ToUtf8(StripLineBreaks(aMail.Host)) + ":" + std::to_string(aMail.Port);
  std::vector<TMailAddress> to = ParseAddressList(aMail.To);
  std::string from = pl::Utf16ToUtf8(StripLineBreaks(pl::Trim(aMail.From)));

  std::unique_ptr<curl_slist, TCurlDeleter> recipients;
  for (const TMailAddress& address : to)
    AppendToList(recipients, "<" + pl::Utf16ToUtf8(address.Address) + ">");
  for (const std::u16string& bcc : aMail.Bcc)
    for (const TMailAddress& address : ParseAddressList(bcc))
      AppendToList(recipients, "<" + pl::Utf16ToUtf8(address.Address) + ">");

  std::string toHeader;
  for (const TMailAddress& address : to)
    toHeader += (toHeader.empty() ? "" : ", ") + HeaderAddress(address);
  std::unique_ptr<curl_slist, TCurlDeleter> headers;
  AppendToList(headers, "Date: " + MailDate());
  AppendToList(headers, "From: " + from);
  AppendToList(headers, "To: " + toHeader);
  // Stripping comes before encoding: a line break is not plain text to EncodeHeaderText and would
  // end up inside an encoded word.
  AppendToList(headers, "Subject: " + EncodeHeaderText(StripLineBreaks(aMail.Subject)));

  std::unique_ptr<curl_mime, TCurlDeleter> mime(curl_mime_init(c));
  curl_mimepart* text = curl_mime_addpart(mime.get());
  std::string body = pl::Utf16ToUtf8(aMail.Body);
  // libcurl copies the text here; its CR LF pairs come through the quoted-printable encoding below
  // as line breaks.
  curl_mime_data(text, body.c_str(), body.size());
  curl_mime_type(text, "text/plain; charset=UTF-8");
  curl_mime_encoder(text, "quoted-printable");
  if (!aMail.AttachmentPath.empty()) {
    curl_mimepart* file = curl_mime_addpart(mime.get());
    std::string path = pl::Utf16ToUtf8(aMail.AttachmentPath);
    if (curl_mime_filedata(file, path.c_str()) != CURLE_OK)
      throw ESmtpError(u"The attachment could not be read");
    curl_mime_filename(file, FileNameOf(aMail.AttachmentPath).c_str());
    curl_mime_type(file, ContentTypeOf(aMail.AttachmentPath).c_str());
    curl_mime_encoder(file, "base64");
  }

  std::string userName = pl::Utf16ToUtf8(aMail.UserName);
  std::string password = pl::Utf16ToUtf8(aMail.Password);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(aMail.TimeoutSeconds));
  // Covers the connection phase too, so the total wait is TimeoutSeconds, not twice that.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(aMail.TimeoutSeconds));
  // A server that offers STARTTLS gets the password only over TLS.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  // libcurl copies string options, so the temporary may end with this statement; the recipient
  // list below is not copied.
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + from + ">").c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  if (aMail.Authenticate) {
    curl_easy_setopt(c, CURLOPT_USERNAME, userName.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());

  CURLcode result = curl_easy_perform(c);
  if (result != CURLE_OK) {
    // libcurl does not fill the buffer for every error; it was zeroed above, so an empty one means
    // the general text for the code is used.
    std::string message = errorText[0] ? errorText : curl_easy_strerror(result);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
      message.pop_back();
    throw ESmtpError(pl::Utf8ToUtf16(message));
  }
}

}  // namespace tasklore
