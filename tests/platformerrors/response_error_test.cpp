/*
 * Checks the error record that carries an HTTP status, a code, a field and data inside a
 * common::Error. The tests build errors through constructors, from a reply body and from the
 * predefined set, then fetch the record with AsResponseError and compare it with the error's text.
 */
#include "platformerrors/response_error.h"

#include <gtest/gtest.h>

using namespace vantor;
using namespace vantor::platformerrors;

TEST(ResponseError, Constructors) {
  common::Error e = New400Response(100040007, "参数格式非Object");
  const ResponseError* r = AsResponseError(e);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->StatusCode, 400);
  EXPECT_EQ(r->Code, 100040007);
  // Data is an empty object when none was given, not null.
  EXPECT_TRUE(r->Data.is_object() && r->Data.empty());
  EXPECT_EQ(e.Text(), "参数格式非Object");

  // A message alone leaves both numbers at 0 and has no cause, so the text is the formatted
  // message.
  common::Error m = NewMsg("响应不成功, %s", "d");
  r = AsResponseError(m);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, 0);
  EXPECT_EQ(r->StatusCode, 0);
  EXPECT_TRUE(r->ERR.ok());
  EXPECT_EQ(m.Text(), "响应不成功, d");

  // The text is the cause's when there is one.
  common::Error w = WrapResponseWithField(common::Error("cause"), 500, "f", 9, {}, "msg");
  EXPECT_EQ(w.Text(), "cause");
  EXPECT_EQ(AsResponseError(w)->Message, "msg");
  EXPECT_EQ(AsResponseError(w)->Field, "f");
  // The record survives wrapping.
  common::Error outer = common::Errorf("调用失败, %w", w);
  // The lookup follows the %w chain, so callers may add text without losing the code.
  ASSERT_NE(AsResponseError(outer), nullptr);
  EXPECT_EQ(AsResponseError(outer)->Code, 9);
}

TEST(ResponseError, ParseBody) {
  // A body that is not JSON becomes the message unchanged, and the status is the one passed in.
  common::Error e = ParseBody(502, "<html>bad gateway</html>");
  const ResponseError* r = AsResponseError(e);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->StatusCode, 502);
  EXPECT_EQ(r->Message, "<html>bad gateway</html>");

  e = ParseBody(
      400,
      R"({"CODE":100030002,"message":"资源不存在","statusCode":200,"field":"id","data":{"a":1}})");
  // Fetched again because e was assigned a new error; the earlier pointer belonged to the old one.
  r = AsResponseError(e);
  ASSERT_NE(r, nullptr);
  // The body spells the key CODE, so keys are matched regardless of case.
  EXPECT_EQ(r->Code, 100030002);
  EXPECT_EQ(r->Message, "资源不存在");
  EXPECT_EQ(r->StatusCode, 400);  // the HTTP status wins
  EXPECT_EQ(r->Field, "id");
  EXPECT_EQ(r->Data["a"], 1);
}

TEST(ResponseError, Predefined) {
  struct {
    const common::Error& e;
    int64_t status, code;
    const char* msg;
  } cases[] = {
      {ErrBadRequest(), 400, 400, "请求发生错误"},
      {ErrUserDisable(), 400, 400, "用户被禁用，请联系管理员"},
      {ErrNoPerm(), 401, 401, "无访问权限"},
      {ErrNotFound(), 400, 100030002, "资源不存在"},
      {ErrMethodNotAllow(), 405, 405, "方法不被允许"},
      {ErrTooManyRequests(), 429, 429, "请求过于频繁"},
      {ErrInternalServer(), 500, 500, "服务器发生错误"},
  };
  for (const auto& c : cases) {
    const ResponseError* r = AsResponseError(c.e);
    ASSERT_NE(r, nullptr) << c.msg;
    EXPECT_EQ(r->StatusCode, c.status) << c.msg;
    EXPECT_EQ(r->Code, c.code) << c.msg;
    EXPECT_EQ(c.e.Text(), c.msg);
  }
  EXPECT_TRUE(AsResponseError(ErrInvalidUser())->Data.is_object());
  EXPECT_TRUE(AsResponseError(ErrNoPerm())->Data.is_null());
  // Created once: the same value every time, usable with Is.
  EXPECT_TRUE(common::Errorf("x: %w", ErrNotFound()).Is(ErrNotFound()));
}
