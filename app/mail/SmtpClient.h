// Sending one mail over SMTP with libcurl: the application's SMTP client and
// MIME message. A mail is a multipart/mixed message of a UTF-8 text part and
// at most one file attachment, encoded base64 and named by the file's name.
//
// Header hygiene: every CR and LF is removed from the subject and from every
// address before it reaches a header or the envelope, so text that came from
// imported task data can never add header lines. Non-ASCII subjects and
// display names are RFC 2047 encoded words. Blind copies go to the envelope
// only; the message has no Bcc header.
//
// The send blocks the calling thread until the server answers or the
// time-out ends it. Nothing is logged: libcurl runs without verbose output,
// and error texts never hold the user name or the password.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/SysUtils.h"

namespace tasklore {

// A failed connection, sign-in or transfer; the message is libcurl's text.
using TMailErrorBase = quill::platform::Exception;
QV_DECLARE_EXCEPTION(ESmtpError, TMailErrorBase)

struct TSmtpMail {
  std::u16string Host;
  int32_t Port = 25;
  // Sign in with UserName and Password; without it no AUTH is sent, whatever
  // the two hold.
  bool Authenticate = false;
  std::u16string UserName;
  std::u16string Password;
  std::u16string From;
  // The recipients as the user typed them, a list separated by "," or ";".
  std::u16string To;
  // Envelope-only recipients.
  std::vector<std::u16string> Bcc;
  std::u16string Subject;
  // The text, its lines separated by CR LF.
  std::u16string Body;
  // Full path of a file to attach; empty for none.
  std::u16string AttachmentPath;
  // Seconds until an attempt is given up (connection and whole transfer).
  int32_t TimeoutSeconds = 60;
};

// Sends the mail; raises ESmtpError when the server cannot be reached, the
// sign-in fails or the server refuses the mail.
void SendSmtpMail(const TSmtpMail& aMail);

// aText without any CR or LF.
std::u16string StripLineBreaks(std::u16string_view aText);
// The text as a header value: unchanged when it is printable ASCII, else
// UTF-8 "=?UTF-8?B?...?=" encoded words of at most 75 characters, split at
// whole characters and separated by a blank.
std::string EncodeHeaderText(std::u16string_view aText);

// One entry of an address list: the display form (as typed, without line
// breaks) and the bare address used in the envelope.
struct TMailAddress {
  std::u16string Display;  // empty when only the address was given
  std::u16string Address;
};
// Splits a list at "," and ";" (outside quotes and angle brackets) and
// takes "Name <address>" apart; empty entries are dropped.
std::vector<TMailAddress> ParseAddressList(std::u16string_view aList);

}  // namespace tasklore
