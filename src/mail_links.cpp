/*
 * Builds mailto links whose subject and body are percent-encoded byte by byte. Feedback and
 * upgrade mails share one layout: a rule line, then the app version and the system.
 */
#include "mail_links.hpp"

#include <fmt/format.h>

namespace nw::commands {

namespace {

bool kept_as_is(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// Three EM DASHes set the app details apart from what the user writes.
constexpr std::string_view kRule = "\u2014\u2014\u2014";

std::string mail_link(std::string_view address, std::string_view subject, std::string_view body) {
  // The address goes in unencoded; only the subject and body pass through urlencoding.
  return fmt::format("mailto:{}?subject={}&body={}", address, urlencoding(subject), urlencoding(body));
}

}  // namespace

std::string urlencoding(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  // Three bytes out per byte in is the worst case, so this one reservation covers every input.
  encoded.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (kept_as_is(byte)) {
      encoded += c;
      continue;
    }
    encoded += '%';
    // The high nibble comes first, then the low one. A space (0x20) becomes %20, and each EM DASH
    // of the rule, UTF-8 E2 80 94, becomes %E2%80%94.
    encoded += kHex[byte >> 4];
    encoded += kHex[byte & 0x0F];
  }
  return encoded;
}

std::string feedback_link(std::string_view support_address, const MailContext& context) {
  const auto subject = fmt::format("NimbusWard Desktop Feedback (v{})", context.version);
  const auto body = fmt::format("\n\n{}\nPlease describe your feedback above.\n\nApp: NimbusWard Desktop {}\nSystem: {}\n",
                                kRule, context.version, context.system);
  return mail_link(support_address, subject, body);
}

std::string upgrade_link(std::string_view sales_address, const MailContext& context) {
  const auto body = fmt::format(
      "Please contact me so I can learn more about upgrading to NimbusWard Max.\n\n\n{}\n"
      "App: NimbusWard Desktop {}\nSystem: {}\n",
      kRule, context.version, context.system);
  // The upgrade subject is fixed text; only the body carries the version.
  return mail_link(sales_address, "Upgrade to NimbusWard Max", body);
}

}  // namespace nw::commands
