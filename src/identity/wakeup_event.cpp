// The wakeup-event record: written with keys in field order and empty fields
// left out ("event" and "repo" always present), read leniently about unknown
// keys and strictly about value types.
#include "identity/wakeup_event.h"

namespace tovan {

OrderedJson WakeupEvent::toJsonValue() const {
  OrderedJson value = OrderedJson::object();
  value["event"] = event;
  value["repo"] = repo;
  if (issue != 0) value["issue"] = issue;
  if (!title.empty()) value["title"] = title;
  if (!user.empty()) value["user"] = user;
  if (!comment.empty()) value["comment"] = comment;
  if (commentId != 0) value["comment_id"] = commentId;
  if (!branch.empty()) value["branch"] = branch;
  if (!status.empty()) value["status"] = status;
  if (!matrixRoomID.empty()) value["matrix_room_id"] = matrixRoomID;
  if (matrixSource) value["matrix_source"] = true;
  return value;
}

std::string WakeupEvent::toJson() const { return tovan::toJson(toJsonValue()); }

Result<WakeupEvent> WakeupEvent::fromJsonValue(const Json& value) {
  // JSON null reads as an empty record, as it does for every record reader.
  if (auto err = requireObject(value, "wakeupEvent")) return err;
  WakeupEvent ev;
  if (value.is_null()) return ev;
  if (auto err = readField(value, "event", ev.event)) return err;
  if (auto err = readField(value, "repo", ev.repo)) return err;
  if (auto err = readField(value, "issue", ev.issue)) return err;
  if (auto err = readField(value, "title", ev.title)) return err;
  if (auto err = readField(value, "user", ev.user)) return err;
  if (auto err = readField(value, "comment", ev.comment)) return err;
  if (auto err = readField(value, "comment_id", ev.commentId)) return err;
  if (auto err = readField(value, "branch", ev.branch)) return err;
  if (auto err = readField(value, "status", ev.status)) return err;
  if (auto err = readField(value, "matrix_room_id", ev.matrixRoomID)) return err;
  if (auto err = readField(value, "matrix_source", ev.matrixSource)) return err;
  return ev;
}

Result<WakeupEvent> WakeupEvent::parse(std::string_view text) {
  auto value = parseJson(text);
  if (!value) return value.error();
  return fromJsonValue(*value);
}

bool isRelayEventType(std::string_view event) {
  return event == "issue_comment" || event == "pull_request_closed" || event == "action_run";
}

}  // namespace tovan
