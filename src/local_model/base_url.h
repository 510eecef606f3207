#pragma once
// The address of a model server on this computer, and the addresses of its endpoints.

#include <string>
#include <string_view>

#include "common/url.h"

namespace ombrelan::local_model {

// Parses `text` as the base address of a model server's API and checks that the server is on this
// computer: "localhost", 127.0.0.0/8 or ::1. Throws lib::CommandError with the refusal's text.
common::Url local_base_url(std::string_view text);

// The address of one endpoint of the server: the base's normalised text without its final "/"s, then
// "/" and `path` ("models", "chat/completions").
std::string endpoint(const common::Url& base, std::string_view path);

}  // namespace ombrelan::local_model
