// The platform's response error: an error that carries a platform error code
// and an HTTP-style status besides its message.
//
// A `ResponseError` travels inside a common::Error (as its detail), so any
// error chain can be asked for it with `As`:
//   if (const auto* re = err.As<platformerrors::ResponseError>()) re->Code ...
// The predefined errors are created once and never change; all of this is
// safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"

namespace vantor::platformerrors {

struct ResponseError {
  int64_t Code = 0;
  std::string Message;
  int64_t StatusCode = 0;
  common::Error ERR;  // cause
  std::string Field;
  common::Json Data;  // null when absent

  // The cause's text when there is a cause, else Message.
  std::string Error() const { return ERR.ok() ? Message : ERR.Text(); }
  // This record as an error value (text = Error(), cause = ERR).
  common::Error ToError() const;
  common::Printable ToPrintable() const;
};

// The response error carried by `err` or one of its causes, or nullptr.
inline const ResponseError* AsResponseError(const common::Error& err) {
  return err.As<ResponseError>();
}

// Message = formatted text, cause = a plain error with the same text.
template <class... A>
common::Error NewResponse(int64_t status, int64_t code, common::Json data, std::string_view f,
                          const A&... args) {
  ResponseError r;
  r.StatusCode = status;
  r.Code = code;
  r.Data = std::move(data);
  r.Message = common::Sprintf(f, args...);
  r.ERR = common::Error(r.Message);
  return r.ToError();
}

template <class... A>
common::Error NewResponseWithField(int64_t status, std::string field, int64_t code,
                                   common::Json data, std::string_view f, const A&... args) {
  ResponseError r;
  r.StatusCode = status;
  r.Field = std::move(field);
  r.Code = code;
  r.Data = std::move(data);
  r.Message = common::Sprintf(f, args...);
  r.ERR = common::Error(r.Message);
  return r.ToError();
}

// Message = formatted text; cause = the given error (none when it is empty).
template <class... A>
common::Error WrapResponseWithField(common::Error cause, int64_t status, std::string field,
                                    int64_t code, common::Json data, std::string_view f,
                                    const A&... args) {
  ResponseError r;
  r.StatusCode = status;
  r.Field = std::move(field);
  r.Code = code;
  r.Data = std::move(data);
  r.Message = common::Sprintf(f, args...);
  r.ERR = std::move(cause);
  return r.ToError();
}

// Status 400, no field, an empty map as data.
template <class... A>
common::Error New400Response(int64_t code, std::string_view f, const A&... args) {
  return NewResponseWithField(400, "", code, common::Json::object(), f, args...);
}

// Only Message set: code and status 0, no cause.
template <class... A>
common::Error NewMsg(std::string_view f, const A&... args) {
  ResponseError r;
  r.Message = common::Sprintf(f, args...);
  return r.ToError();
}

// Decodes a platform error body (keys "code", "message", "statusCode",
// "field", "data" in any case); a body that is not JSON becomes the message.
// StatusCode is the HTTP status in both cases.
common::Error ParseBody(int64_t status, std::string_view body);

// Predefined errors, created once.
const common::Error& ErrBadRequest();
const common::Error& ErrInvalidParent();
const common::Error& ErrNotAllowDeleteWithChild();
const common::Error& ErrNotAllowDelete();
const common::Error& ErrInvalidUserName();
const common::Error& ErrInvalidPassword();
const common::Error& ErrInvalidUser();
const common::Error& ErrUserDisable();
const common::Error& ErrNoPerm();
const common::Error& ErrInvalidToken();
const common::Error& ErrNotToken();
const common::Error& ErrNotFound();
const common::Error& ErrMethodNotAllow();
const common::Error& ErrTooManyRequests();
const common::Error& ErrInternalServer();

}  // namespace vantor::platformerrors
