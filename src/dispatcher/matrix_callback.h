// The message handler that the embedded Matrix sync loop is given: messages
// that begin with "!claude" become requests handed to handleMatrixMessage.
#pragma once

#include <functional>
#include <string>

#include "identity/wakeup_event.h"

namespace tovan::dispatcher {

class Dispatcher;

using MatrixMessageHandler =
    std::function<void(const std::string& roomID, const std::string& sender, const std::string& body)>;

// The request event for a Matrix message, or an event with an empty type when
// the message is no "!claude" request (the prefix in any letter case, at the
// start of the trimmed body, no space required after it).
WakeupEvent matrixRequestEvent(const std::string& roomID, const std::string& sender,
                               const std::string& body);

// Runs on the sync loop's task; the dispatcher must outlive the loop.
MatrixMessageHandler matrixCallback(Dispatcher& dispatcher);

}  // namespace tovan::dispatcher
