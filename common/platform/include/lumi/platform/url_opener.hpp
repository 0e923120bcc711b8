#pragma once

#include <optional>
#include <string>

namespace lumi::platform {

// Shows `url` in the user's default browser: the commands of $BROWSER (colon-separated, "%s" standing for
// the URL, else the URL appended), else the desktop's opener. The URL is passed as one argument, never
// through a shell. Returns the error text when no opener could be started or every one failed at once.
std::optional<std::string> OpenUrl(const std::string& url);

}  // namespace lumi::platform
