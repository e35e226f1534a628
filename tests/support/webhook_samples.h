// The Forgejo webhook samples in tests/data/forgejo-webhook-samples: one body
// per kind of delivery, exactly as Forgejo serialises it, and the headers
// Forgejo sends with each (signed with kSampleSecret).
#pragma once

#include <string>
#include <vector>

#include "core/http_client.h"

namespace tovan::testing {

inline constexpr const char* kSampleSecret = "sample-secret";

// The file names of the sample bodies.
std::vector<std::string> webhookSampleNames();
// The bytes of one sample body.
std::string webhookSample(const std::string& name);
// The headers sent with it, leaving out those the HTTP client sets itself
// (Host, Content-Length, User-Agent, Accept-Encoding).
std::vector<HttpHeader> webhookSampleHeaders(const std::string& name);

}  // namespace tovan::testing
