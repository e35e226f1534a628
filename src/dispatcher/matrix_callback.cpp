// Turning "!claude" chat messages into requests.
#include "dispatcher/matrix_callback.h"

#include "dispatcher/claude_command.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/trim_space.h"

namespace tovan::dispatcher {

WakeupEvent matrixRequestEvent(const std::string& roomID, const std::string& sender,
                               const std::string& body) {
  static constexpr std::string_view kPrefix = "!claude";
  std::string_view text = trimSpace(body);
  if (lowerASCII(text.substr(0, kPrefix.size())) != kPrefix) return {};
  std::string intent(trimSpace(text.substr(kPrefix.size())));
  if (intent.empty()) intent = kDefaultIntent;
  WakeupEvent evt;
  evt.event = "matrix_message";
  evt.title = "Matrix message from " + sender;
  evt.user = sender;
  evt.comment = intent;
  evt.matrixRoomID = roomID;
  evt.matrixSource = true;
  return evt;
}

MatrixMessageHandler matrixCallback(Dispatcher& dispatcher) {
  return [&dispatcher](const std::string& roomID, const std::string& sender, const std::string& body) {
    WakeupEvent evt = matrixRequestEvent(roomID, sender, body);
    if (evt.event.empty()) return;
    dispatcher.handleMatrixMessage(evt);
  };
}

}  // namespace tovan::dispatcher
