/*
 * Turns a failed platform reply into a common::Error that carries the whole response record as its
 * detail, and supplies ready-made errors for common refusals. A reply body is decoded into a
 * record, or kept as plain text when it does not fit, then stamped with the HTTP status and
 * converted. The ready-made errors are each built on first use and shared from then on.
 */
#include "platformerrors/response_error.h"

namespace vantor::platformerrors {

common::Error ResponseError::ToError() const {
  return common::Error::WithDetail(Error(), *this, ERR);
}

common::Printable ResponseError::ToPrintable() const {
  std::string data = Data.is_null() ? std::string("<nil>") : Data.dump();
  return common::PrintRecordBuilder()
      .Field("Code", Code)
      .Field("Message", Message)
      .Field("StatusCode", StatusCode)
      .Field("ERR", ERR)
      .Field("Field", Field)
      .Field("Data", common::Printable::Owned(std::move(data)))
      .Pointer()
      .Build();
}

common::Error ParseBody(int64_t status, std::string_view body) {
  ResponseError r;
  // The last argument turns exceptions off: malformed text gives a discarded value, tested below.
  common::Json j = common::Json::parse(body.begin(), body.end(), nullptr, false);
  // A JSON null is accepted and leaves the record at its defaults; an array, number or string is
  // treated as undecodable.
  bool decoded = !j.is_discarded() && (j.is_object() || j.is_null());
  if (decoded && j.is_object()) {
    common::JsonRecordReader rd(j, "ResponseError");
    rd.Field("code", r.Code).Field("message", r.Message).Field("field", r.Field);
    if (const common::Json* d = common::FindKey(j, "data")) r.Data = *d;
    decoded = rd.Finish().ok();
  }
  if (!decoded) {
    // The reader may have filled some fields before failing, so the record is reset first. A body
    // of "Bad Gateway" with status 502 ends up with that text as Message and 502 as StatusCode.
    r = ResponseError();
    r.Message = std::string(body);
  }
  // Set last, because the reset above would wipe it. A code from the body stays separate in Code.
  r.StatusCode = status;
  return r.ToError();
}

namespace {

// The text goes in as an argument to "%s", so a percent sign in it is not read as a verb.
common::Error Make400(std::string_view msg) { return New400Response(400, "%s", msg); }

common::Error MakeStatus(int64_t status, std::string_view msg) {
  return NewResponse(status, status, common::Json(), "%s", msg);
}

}  // namespace

// A function-local static is initialised once even when threads race, and cannot be used before it
// is built, as a global in another file could. Callers share the one object by reference.
const common::Error& ErrBadRequest() {
  static const common::Error e = Make400("请求发生错误");
  return e;
}
const common::Error& ErrInvalidParent() {
  static const common::Error e = Make400("无效的父级节点");
  return e;
}
const common::Error& ErrNotAllowDeleteWithChild() {
  static const common::Error e = Make400("含有子级，不能删除");
  return e;
}
const common::Error& ErrNotAllowDelete() {
  static const common::Error e = Make400("资源不允许删除");
  return e;
}
const common::Error& ErrInvalidUserName() {
  static const common::Error e = Make400("无效的用户名");
  return e;
}
const common::Error& ErrInvalidPassword() {
  static const common::Error e = Make400("无效的密码");
  return e;
}
const common::Error& ErrInvalidUser() {
  static const common::Error e = Make400("无效的用户");
  return e;
}
const common::Error& ErrUserDisable() {
  static const common::Error e = Make400("用户被禁用，请联系管理员");
  return e;
}
const common::Error& ErrNoPerm() {
  static const common::Error e = MakeStatus(401, "无访问权限");
  return e;
}
const common::Error& ErrInvalidToken() {
  static const common::Error e = MakeStatus(401, "令牌失效");
  return e;
}
const common::Error& ErrNotToken() {
  static const common::Error e = MakeStatus(401, "未找到令牌");
  return e;
}
const common::Error& ErrNotFound() {
  // Built round an inner error with the same text, unlike its neighbours. It passes 400, not 404,
  // with a separate number, where MakeStatus passes its status twice.
  static const common::Error e = WrapResponseWithField(
      common::Error("资源不存在"), 400, "", 100030002, common::Json(), "%s", "资源不存在");
  return e;
}
const common::Error& ErrMethodNotAllow() {
  static const common::Error e = MakeStatus(405, "方法不被允许");
  return e;
}
const common::Error& ErrTooManyRequests() {
  static const common::Error e = MakeStatus(429, "请求过于频繁");
  return e;
}
const common::Error& ErrInternalServer() {
  static const common::Error e = MakeStatus(500, "服务器发生错误");
  return e;
}

}  // namespace vantor::platformerrors
