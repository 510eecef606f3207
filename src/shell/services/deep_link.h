#pragma once

// Links of the program's own URL scheme given on the command line.
//
// A command line counts only when exactly one argument follows the program path and that argument
// is valid UTF-8 and parses as a URL of the scheme. The link the program was started with is the
// current link; a second start's link becomes the current link and is announced to the page.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrelan::shell {

// The event the page listens to for new links; its payload is a list holding the one link.
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The link a command line carries (its URL serialised), or nullopt. `arguments` begins with the
// program path.
std::optional<std::string> link_from_arguments(std::span<const std::string> arguments, std::string_view scheme);

class DeepLinkService {
 public:
  explicit DeepLinkService(std::string scheme = {}) : scheme_(std::move(scheme)) {}

  // The scheme of the program's links, from its configuration.
  void set_scheme(std::string scheme) { scheme_ = std::move(scheme); }

  // The start's own command line: its link, if any, becomes the current link.
  void start(std::span<const std::string> arguments) { current_ = link_from_arguments(arguments, scheme_); }

  // A second start's command line: its link, if any, becomes the current link and is returned for
  // announcing; any other command line changes nothing.
  std::optional<std::string> hand_over(std::span<const std::string> arguments) {
    auto link = link_from_arguments(arguments, scheme_);
    if (link) current_ = link;
    return link;
  }

  const std::optional<std::string>& current() const { return current_; }

 private:
  std::string scheme_;
  std::optional<std::string> current_;
};

}  // namespace ombrelan::shell
