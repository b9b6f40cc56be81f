/*
 * Builds the form description as an ordered JSON tree and hands it out as text, together with the
 * two script templates embedded here as raw strings. Small builders each return one subtree;
 * BuildSchema joins them under driver, model and device and encodes the result. Since the tree
 * type keeps keys in the order they were added, the sequence of assignments decides the key order
 * of the text. The accessors at the end hold their strings in function-local statics, so the work
 * happens on the first call and later calls return the same object.
 */
#include "driver/config/schema.h"

#include <cstdlib>

#include "common/json.h"

namespace vantor::driver {

namespace {

using common::OrderedJson;

// Default data processing script offered for a new table.
constexpr const char* kParseScript = R"JS(/**
 * 数据处理脚本
 *
 * 设备调用本设备表的请求路径时, 驱动调用本脚本中的 handler 函数处理收到的完整数据包,
 * 函数名必须为 handler. 同一设备表的请求会同时处理, 每个请求使用各自的脚本环境,
 * 请求之间需要共享的数据请存入 context, 不要依赖脚本顶层的变量.
 *
 * 参数:
 *   context  设备表的数据上下文, 本设备表的数据处理脚本和指令处理脚本共用:
 *              context.put(key, value)       保存数据
 *              context.get(key)              获取数据, 不存在时为 undefined
 *              context.containsKey(key)      判断数据是否存在
 *              context.remove(key)           删除数据
 *              context.getAndRemove(key)     获取并删除数据
 *              context.reportCommand(serialNo, table, state, result)
 *                                            上报缓存在 context 中的指令的执行结果
 *   request  请求信息, 包含以下字段:
 *              url            string  请求地址: 请求路径, 有查询参数时后接 "?" 和查询参数,
 *                                     如 /vantor/device/data?deviceId=d001
 *              remoteAddr     string  客户端地址, 格式为 "host:port"
 *              method         string  请求方式, 如 "GET"、"POST"
 *              headers        object  请求头, 名称为规范格式 (如 "Content-Type"), 值为字符串数组,
 *                                     不包含 Host
 *              query          object  查询参数, 参数名 → 字符串数组, 如 {"deviceId": ["d001"]}
 *              rawQuery       string  原始查询字符串, 不含 "?"
 *              path           string  解码后的请求路径
 *              pathVariables  object  路径变量, 变量名 → 字符串; 请求路径中没有变量时为空对象
 *              cookies        object  Cookie, 名称 → 值; 同名的 Cookie 以后出现的为准
 *              body           string  请求体文本; 请求没有声明大于 0 的 Content-Length 时为空字符串
 *
 * 返回值: 一个对象, 包含返回给设备的响应和设备的数据
 *   statusCode  number           必填, HTTP 响应码, 如 200
 *   message     string | object  可选, 响应体; 为对象或数组时以 JSON 格式返回, 不填时响应体为空
 *   headers     object           可选, 响应头, 值可以是字符串或字符串数组,
 *                                数组中的每一项作为一个同名的响应头返回
 *   result      Array            可选, 填写时必须是数组, 每一项是一个设备的一组数据:
 *                 id      string  必填, 设备标识 (设备配置中的设备标识, 未填写时为设备编号)
 *                 time    number  可选, 数据时间, 毫秒时间戳; 不填时使用保存数据时的时间
 *                 values  object  必填, 数据点标识 → 数据点的值, 不是本设备数据点的值会被忽略
 *                 table   string  可选, 设备表编号, 默认为本设备表
 * 返回 undefined 或 null 时, 设备收到响应码 200 和空的响应体, 不保存任何数据.
 *
 * 示例: 设备发送 POST /vantor/device/data?deviceId=d001, 请求体为
 *   {"time": 1700000000000, "payload": {"temperature": 23.5, "humidity": 61}}
 */
function handler(context, request) {
  // 设备标识取自查询参数 deviceId
  var ids = request.query.deviceId;
  if (!ids || ids.length === 0 || !request.body) {
    return {
      statusCode: 400,
      message: { code: 400, error: "缺少查询参数 deviceId 或请求体为空" }
    };
  }
  var data = JSON.parse(request.body);
  return {
    statusCode: 200,
    message: "ok",
    headers: {
      "Content-Type": "text/plain; charset=utf-8",
      "Cache-Control": ["no-cache", "no-store"]
    },
    result: [
      {
        id: ids[0],
        time: data.time,
        values: data.payload
      }
    ]
  };
}
)JS";

// Default command processing script offered for a new table.
constexpr const char* kCommandScript = R"JS(/**
 * 指令处理脚本
 *
 * 平台向本设备表的设备下发指令时, 驱动调用本脚本中的 handler 函数, 把指令内容转换为发给设备的
 * HTTP 请求, 函数名必须为 handler. 同一设备表的指令逐个执行, 脚本顶层的变量在指令之间保留.
 *
 * handler 参数:
 *   context   设备表的数据上下文, 与数据处理脚本共用 (put、get、containsKey、remove、getAndRemove、
 *             reportCommand). 设备无法直接接收请求时, 可以把指令内容和 serialNo 存入 context,
 *             由数据处理脚本在设备下次请求时通过响应交给设备, 再用
 *             context.reportCommand(serialNo, table, state, result) 上报执行结果
 *   serialNo  string  本次指令的流水号
 *   table     string  设备表编号
 *   deviceId  string  设备标识 (设备配置中的设备标识, 未填写时为设备编号)
 *   command   object  指令:
 *               name      string  指令名称
 *               showName  string  指令显示名称
 *               ops       Array   操作参数 [{param: string, value: string}], 可能为 null
 *               params    object  指令参数, 可能为 null; 其中的数字均为双精度浮点数
 *
 * handler 返回值: 发给设备的请求
 *   url      string   必填, 请求地址
 *   method   string   必填, 请求方式: GET、POST、PUT 或 PATCH, 不区分大小写
 *   headers  object   可选, 请求头, 值可以是字符串或字符串数组; 驱动不会自动添加任何请求头
 *   form     boolean  可选, true: 以表单方式发送 body; false: 以 JSON 方式发送 body;
 *                     不填时, Content-Type 包含 x-www-form-urlencoded 或 multipart/form-data
 *                     即以表单方式发送
 *   body     any      可选, 请求体; 表单方式时必须是字符串, 或值为字符串或字符串数组的对象;
 *                     JSON 方式时转换为 JSON 文本发送 (字符串也会带引号发送)
 *   options  object   可选, {timeout: 超时时间, 毫秒, 整数, 默认 15000}
 *
 * callback 可选, 处理设备的响应, 参数:
 *   context、serialNo、table  同 handler
 *   deviceId  string  设备编号 (注意: 不是设备标识)
 *   command   object  handler 收到的同一个指令对象
 *   response  object  设备的响应: {statusCode: number, headers: {名称: 字符串数组}, body: string}
 * callback 返回值: {state: "success" | "failure" | "pending", result: string}
 *   pending 表示指令已送达, 结果稍后由 context.reportCommand 上报.
 * 没有 callback 时, 请求发送成功即为指令执行成功, 执行结果为设备的响应体.
 *
 * 示例从指令参数 demo 中读取产品编号、操作人、有效期和内容列表, 指令参数示例:
 *   {"demo": {"productId": "p001", "operator": "admin", "ttl": 60,
 *             "payload": [{"name": "switch", "value": "on"}, {"name": "level", "value": 3}]}}
 */
function handler(context, serialNo, table, deviceId, command) {
  var demo = (command.params && command.params.demo) || {};
  var payload = demo.payload || [];
  // 把 payload 中的 name 和 value 合并为一个对象, 如 {"switch": "on", "level": 3}
  var content = {};
  for (var i = 0; i < payload.length; i++) {
    content[payload[i].name] = payload[i].value;
  }
  return {
    url: "http://192.168.1.100:8080/api/v1/command",
    method: "POST",
    headers: {
      "Content-Type": "application/json"
    },
    options: {
      timeout: 15000
    },
    body: {
      deviceId: deviceId,
      productId: demo.productId,
      operator: demo.operator,
      ttl: demo.ttl,
      content: content
    }
  };
}

function callback(context, serialNo, table, deviceId, command, response) {
  // 可以根据 response.statusCode 和 response.body 判断设备是否执行成功
  return {
    state: "success",
    result: "成功"
  };
}
)JS";

// Starts a property node with its type first and its title second. The node is returned by value,
// so callers go on adding keys such as items or properties to their own copy, and these land
// behind the title.
OrderedJson Prop(const char* type, const char* title) {
  OrderedJson p = OrderedJson::object();
  p["type"] = type;
  p["title"] = title;
  return p;
}

// Adds the description as third key. It builds on the two-argument form, so a change to the common
// keys made there reaches described properties as well.
OrderedJson Prop(const char* type, const char* title, const char* description) {
  OrderedJson p = Prop(type, title);
  p["description"] = description;
  return p;
}

// The data point list of a table or device; the device form lists the name first.
OrderedJson TagsSchema(bool nameFirst) {
  // nameFirst affects nothing but the order of two keys: true gives name, id, unit and false gives
  // id, name, unit. Both branches must define both keys, because the required list below names
  // them in either case.
  OrderedJson props = OrderedJson::object();
  if (nameFirst) {
    props["name"] = Prop("string", "名称");
    props["id"] = Prop("string", "标识");
  } else {
    props["id"] = Prop("string", "标识");
    props["name"] = Prop("string", "名称");
  }
  props["unit"] = Prop("string", "单位");

  OrderedJson items = OrderedJson::object();
  items["type"] = "object";
  items["properties"] = std::move(props);
  // Plain strings in braces make a JSON array, here ["id","name"]. unit is left out, so a data
  // point without a unit still meets the schema.
  items["required"] = {"id", "name"};

  OrderedJson tags = OrderedJson::object();
  tags["title"] = "数据点";
  tags["type"] = "array";
  tags["items"] = std::move(items);
  return tags;
}

// The command list of a table or device.
OrderedJson CommandsSchema(bool emptyRequired) {
  // Operation entries are described as objects with no named properties and nothing required. The
  // containers are created explicitly with object() and array() so that they encode as {} and [];
  // a default-constructed value would be null instead.
  OrderedJson opItems = OrderedJson::object();
  opItems["type"] = "object";
  opItems["properties"] = OrderedJson::object();
  opItems["required"] = OrderedJson::array();

  OrderedJson form = Prop("array", "表单项");
  form["items"] = OrderedJson::object();
  OrderedJson ops = Prop("array", "指令");
  ops["items"] = std::move(opItems);

  OrderedJson props = OrderedJson::object();
  props["name"] = Prop("string", "name");
  props["form"] = std::move(form);
  props["ops"] = std::move(ops);

  OrderedJson items = OrderedJson::object();
  items["type"] = "object";
  items["properties"] = std::move(props);
  // With emptyRequired set, the item carries an empty required list; otherwise the key is absent.
  // Both demand nothing, yet the texts differ: BuildSchema passes true for devices and false for
  // tables.
  if (emptyRequired) items["required"] = OrderedJson::array();

  OrderedJson commands = OrderedJson::object();
  commands["title"] = "命令";
  commands["type"] = "array";
  commands["items"] = std::move(items);
  return commands;
}

// Describes the table settings. Six of the property keys are the ones the Settings record is
// decoded from: path, isPrefix, stripPrefix, method, parseHandler and commandHandler. Decoding
// ignores unknown keys, so renaming one here alone would raise no decoding error; the field would
// just keep its zero value, for example an empty path, which checkModelConfig then reports.
OrderedJson ModelSettingsSchema() {
  OrderedJson props = OrderedJson::object();
  props["path"] = Prop("string", "请求路径",
                       "设备请求的路径, 必须以 \"/\" 开头, 如 /device/data. "
                       "设备通过 /vantor/device/data 访问, 路径中可以用 {name} 定义路径变量");
  props["isPrefix"] = Prop("boolean", "前缀匹配",
                           "开启后, 以请求路径开头的路径也会匹配, 如 /device 匹配 /device/1; "
                           "请求路径本身加上 \"/\" 也能匹配 (/device 匹配 /device/), "
                           "但填写的请求路径以 \"/\" 结尾时不匹配去掉 \"/\" 的路径 "
                           "(/device/ 不匹配 /device)");
  props["stripPrefix"] =
      Prop("boolean", "是否注册不带前缀的请求路径",
           "开启后, 请求路径同时以带 /vantor 前缀和不带前缀两种方式注册, "
           "如 /device/data 既可以通过 /vantor/device/data 访问, 也可以通过 /device/data 访问");

  OrderedJson method =
      Prop("array", "请求方式", "支持的请求方式, 可以多选; 不选择时支持 GET、POST 和 PUT 请求");
  method["selectType"] = "multiple";
  method["selectFace"] = "flatten";
  method["enum1"] = {"GET", "POST", "PUT"};
  method["enum_title1"] = {"GET", "POST", "PUT"};
  method["items"] = OrderedJson::object();
  props["method"] = std::move(method);

  OrderedJson parse =
      Prop("string", "数据处理脚本", "处理从客户端收到的完整数据包, 函数名必须为 'handler'");
  parse["fieldType"] = "deviceScriptEdit";
  // Embeds the whole template, comments included, as one JSON string; encoding escapes its line
  // breaks and quotes. DefaultParseScript returns the same constant, so the form and the accessor
  // offer identical text.
  parse["defaultScript"] = kParseScript;
  props["parseHandler"] = std::move(parse);

  OrderedJson command =
      Prop("string", "指令处理脚本", "把指令内容转换为发给设备的字节数据, 函数名必须为 'handler'");
  command["fieldType"] = "deviceScriptEdit";
  command["defaultScript"] = kCommandScript;
  props["commandHandler"] = std::move(command);

  OrderedJson networkProps = OrderedJson::object();
  networkProps["timeout"] = Prop("number", "通讯超时时间(s)",
                                 "超过该时间没有收到设备的数据时, 设备视为通讯中断, "
                                 "默认为 3 个数据上报周期");
  OrderedJson network = Prop("object", "通讯监控参数");
  network["properties"] = std::move(networkProps);
  props["network"] = std::move(network);

  OrderedJson settings = OrderedJson::object();
  settings["title"] = "模型配置";
  settings["type"] = "object";
  // These three names are the values checkModelConfig insists on, so the form asks for what that
  // check would otherwise report as missing. They must match keys in props above. The other
  // settings may be omitted: the two flags then decode to false and method to an empty list.
  settings["required"] = {"path", "parseHandler", "commandHandler"};
  settings["properties"] = std::move(props);
  return settings;
}

// Describes the device settings, which consist of the custom id alone. There is no required list
// because mergeConfig fills the gap: a device with id d7 and a blank customID is given d7 as its
// custom id, while customID s1 stays s1.
OrderedJson DeviceSettingsSchema() {
  OrderedJson props = OrderedJson::object();
  props["customID"] = Prop("string", "设备标识");
  OrderedJson settings = OrderedJson::object();
  settings["title"] = "设备配置";
  settings["type"] = "object";
  settings["properties"] = std::move(props);
  return settings;
}

// Assembles the document from the inside out: each section is completed as a local and then moved
// into its parent, so nothing is added to a moved-from value. The text starts with title and key,
// followed by driver, model and device.
std::string BuildSchema() {
  OrderedJson driver = OrderedJson::object();
  // The driver itself has no form fields, yet its section is still written with an empty
  // properties object, giving it the same outline as model and device.
  driver["properties"] = OrderedJson::object();

  OrderedJson modelProps = OrderedJson::object();
  modelProps["settings"] = ModelSettingsSchema();
  modelProps["tags"] = TagsSchema(false);
  modelProps["commands"] = CommandsSchema(false);
  OrderedJson model = OrderedJson::object();
  model["properties"] = std::move(modelProps);

  OrderedJson deviceProps = OrderedJson::object();
  deviceProps["settings"] = DeviceSettingsSchema();
  deviceProps["tags"] = TagsSchema(true);
  deviceProps["commands"] = CommandsSchema(true);
  OrderedJson device = OrderedJson::object();
  device["properties"] = std::move(deviceProps);

  OrderedJson schema = OrderedJson::object();
  schema["title"] = "Vantor";
  schema["key"] = "vantor";
  schema["driver"] = std::move(driver);
  schema["model"] = std::move(model);
  schema["device"] = std::move(device);

  auto text = common::EncodeJSON(schema);
  // The document holds only texts, booleans and containers, so encoding
  // cannot fail; a failure here is a programming error.
  if (!text.ok()) std::abort();
  return "(" + *text + ")";
}

}  // namespace

// The static is initialised on the first call; C++ makes other threads arriving meanwhile wait
// until it is complete, so BuildSchema runs once. A failed encoding would end the process during
// that call.
const std::string& Schema() {
  static const std::string schema = BuildSchema();
  return schema;
}

// Copies the template into a std::string once and returns that same object each time. It reads the
// constant directly and does not depend on Schema having been called.
const std::string& DefaultParseScript() {
  static const std::string script = kParseScript;
  return script;
}

const std::string& DefaultCommandScript() {
  static const std::string script = kCommandScript;
  return script;
}

}  // namespace vantor::driver
