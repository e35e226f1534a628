// Checking a URL that names an HTTP service given on the command line (a
// slot's listener, the address the dispatcher advertises): the URL is read by
// libcurl's own parser, the same one that later sends to it.
#pragma once

#include <string>

#include "core/error.h"

namespace tovan {

// No error when `url` has the scheme http or https and names a host.
// Otherwise why not, in lower case without the URL ("has no scheme
// (http:// or https://)", "has the scheme \"ftp\", not http or https",
// "names no host").
Error checkHttpURL(const std::string& url);

}  // namespace tovan
