#pragma once
// The pre-filled mails the dashboard opens: feedback to support, upgrade enquiries to
// sales. Pure text building, so every byte of a link can be checked without a shell.

#include <string>
#include <string_view>

namespace nw::commands {

// Percent-encodes every byte of the UTF-8 text except A-Z a-z 0-9 - . _ ~, as %XX
// with uppercase hexadecimal digits.
std::string urlencoding(std::string_view text);

struct MailContext {
  std::string_view version;  // the application's, e.g. "1.0.2"
  std::string_view system;   // the operating system's short name
};

std::string feedback_link(std::string_view support_address, const MailContext& context);
std::string upgrade_link(std::string_view sales_address, const MailContext& context);

}  // namespace nw::commands
