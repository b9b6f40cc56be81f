#include "framework/mq/mq.h"

#include <algorithm>
#include <cctype>

namespace vantor::framework::mq {

NewMQResult NewMQ(const Config& c) {
  std::string type = c.Type;
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  if (type == "MQTT" || type == "RABBIT" || type == "KAFKA") {
    // The broker clients are linked in by their own sources.
    return {nullptr, nullptr, common::Error("消息队列客户端尚未实现: " + type)};
  }
  return {nullptr, nullptr, common::Error("未知mq类型")};
}

}  // namespace vantor::framework::mq
