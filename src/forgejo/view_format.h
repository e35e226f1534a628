// The Markdown-flavoured text that `issue view` and `pr view` print: heading,
// author line, body and the comments block. Dates are shown in the offset
// the server's timestamp carries, never converted to the local zone.
#pragma once

#include <string>
#include <vector>

#include "core/time.h"
#include "forgejo/issues_api.h"
#include "forgejo/pull_request.h"

namespace tovan::forgejo {

// "2024-03-07"; the zero time gives "0001-01-01".
std::string formatDate(const Time& time);
// "2024-03-07 14:05".
std::string formatDateTime(const Time& time);

// "# #12 Title (open)\n\n@login · 2024-03-07 · <url>\n\n<body>\n", with
// "_(no body)_" for an empty body.
std::string formatIssueView(const IssueResponse& issue);

// "# #12 Title (open)\n\n@login · head → base · <url>\n\n<body>\n".
std::string formatPullRequestView(const PullRequest& pr);

// One "\n---\n**@login** · 2024-03-07 14:05\n\n<body>\n" per comment, in order.
std::string formatComments(const std::vector<IssueComment>& comments);

}  // namespace tovan::forgejo
